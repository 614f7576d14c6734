#include "core/logging_setup.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/log_queue.h"
#include "core/recent_lines.h"
#include "core/logging_setup_system.h"
#include "core/util/text.h"

namespace tavrin::logging {
namespace {

using Level = spdlog::level::level_enum;

constexpr std::array<std::pair<std::string_view, Level>, 6> LEVEL_NAMES{{
    {"CRITICAL", Level::critical},
    {"ERROR", Level::err},
    {"WARN", Level::warn},
    {"WARNING", Level::warn},
    {"INFO", Level::info},
    {"DEBUG", Level::debug},
}};

// spdlog spells levels "warning", "critical", ...; the log shows the names
// that the level variable accepts, in upper case.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = shown(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }

  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }

 private:
  static std::string_view shown(Level level) {
    switch (level) {
      case Level::trace: return "TRACE";
      case Level::debug: return "DEBUG";
      case Level::info: return "INFO";
      case Level::warn: return "WARNING";
      case Level::err: return "ERROR";
      case Level::critical: return "CRITICAL";
      default: return "NOTSET";
    }
  }
};

// `source` is null before configure_logging has named the process.
std::unique_ptr<spdlog::formatter> line_formatter(std::optional<std::string_view> source) {
  std::string pattern = "%Y-%m-%d %H:%M:%S,%e [%*] ";
  if (source) {
    pattern += '[';
    for (char c : *source) {
      if (c == '%') pattern += '%';  // a literal percent sign in a pattern is written twice
      pattern += c;
    }
    pattern += "] ";
  }
  pattern += "%n: %v";
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  formatter->add_flag<LevelName>('*').set_pattern(pattern);
  return formatter;
}

std::shared_ptr<spdlog::logger> make_logger(std::string name, std::shared_ptr<spdlog::sinks::sink> sinks, Level level) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sinks));
  logger->set_level(level);
  return logger;
}

struct Channels;
Channels& channels();

// Every channel logger writes into one queue, whose thread writes through
// one distributing sink; configuring swaps the handlers inside it, so
// loggers handed out earlier follow.
struct Channels {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<LogQueue> queue = std::make_shared<LogQueue>(sinks);
  Level level = Level::err;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Kept across configurations, beside whichever handlers they install.
  std::shared_ptr<RecentLines> recent = std::make_shared<RecentLines>();

  Channels() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(line_formatter(std::nullopt));
    sinks->set_sinks({console});
    // A program that returns from main or calls exit() leaves no record
    // behind; the paths that end the process with _exit() flush first.
    std::atexit([] { channels().queue->flush(); });
    auto runtime = make_logger(RUNTIME_CHANNEL, queue, level);
    loggers.emplace(RUNTIME_CHANNEL, runtime);
    // spdlog does not allow replacing the default logger while other threads
    // log through it, so it is set once, here, and only its sinks change.
    spdlog::set_default_logger(std::move(runtime));
  }
};

// Never destroyed: daemon threads may still log while the process exits.
Channels& channels() {
  static auto* const instance = new Channels;
  return *instance;
}

// The default logger must be in place before any thread of the program
// logs through it.
[[maybe_unused]] const bool channels_ready = (channels(), true);

std::optional<Level> level_named(std::string_view name) {
  const std::string key = ascii_upper(trim(name));
  for (const auto& [known, level] : LEVEL_NAMES)
    if (known == key) return level;
  return std::nullopt;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string local_time_stamp() {
  const std::tm local = local_time(std::time(nullptr));
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return {text, length};
}

}  // namespace

std::shared_ptr<spdlog::logger> channel(std::string_view name) {
  auto& state = channels();
  std::lock_guard lock(state.mutex);
  auto [entry, created] = state.loggers.try_emplace(std::string(name));
  if (created) entry->second = make_logger(entry->first, state.queue, state.level);
  return entry->second;
}

Level resolve_log_level(std::string_view default_level) {
  // A blank value is no name in the table, so it falls back like a misspelt one.
  if (const char* requested = std::getenv("TAVRIN_LOG_LEVEL"))
    if (auto level = level_named(requested)) return *level;
  return level_named(default_level).value_or(Level::err);
}

Level configure_logging(std::string_view source, std::string_view default_level) {
  const Level level = resolve_log_level(default_level);
  const auto formatter = line_formatter(source);

  // Every handler is built before the old ones go, so a log file that cannot
  // be opened leaves logging as it was.
  std::vector<spdlog::sink_ptr> handlers;
  const std::string file = environment("TAVRIN_LOG_FILE");
  if (!file.empty()) {
    const std::filesystem::path path(file);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    handlers.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, /*truncate=*/false));
  }
  if (file.empty() || !environment("TAVRIN_LOG_STDOUT").empty())
    handlers.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto& state = channels();
  handlers.push_back(state.recent);
  for (auto& handler : handlers) {
    handler->set_formatter(formatter->clone());
    handler->set_level(level);
  }

  // Records logged before this call go out through the handlers they were
  // logged under.
  state.queue->flush();
  std::lock_guard lock(state.mutex);
  state.level = level;
  state.sinks->set_sinks(std::move(handlers));
  for (auto& [name, logger] : state.loggers) logger->set_level(level);
  return level;
}

void flush() { channels().queue->flush(); }

std::vector<std::string> recent_lines() { return channels().recent->lines(); }

void append_btle_startup_log(std::string_view message) {
  std::string line = local_time_stamp();
  line += ' ';
  line += message;
  line += trace_log_line_end();

  const auto path = btle_trace_log_path();
  std::filesystem::create_directories(path.parent_path());
  // Binary mode: the line end above is the one written, on every system.
  std::FILE* file = std::fopen(path.string().c_str(), "ab");
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) throw std::system_error(write_error, std::generic_category(), path.string());
  if (!closed) throw std::system_error(errno, std::generic_category(), path.string());
}

bool HttpLogNoiseFilter::filter(const HttpLogRecord& record) const {
  if (record.message.find("write() before start_response") != std::string::npos) return false;
  if (record.error && record.error->is_assertion && record.error->text.find("start_response") != std::string::npos)
    return false;
  return true;
}

}  // namespace tavrin::logging
