/*
 * Checks where log records go, how they look and which levels pass, with the environment variables
 * as the input. Most tests follow one path: set the variables, call configure_logging, log through
 * a channel, flush, then read the file back. The flush matters because a record need not be in the
 * file when the logging call returns. The later tests cover a filter for HTTP server records and a
 * separate trace log, which is written without configure_logging.
 */
#include "core/logging_setup.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace tavrin;
using tavrin::testing::read_file;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;
using Level = spdlog::level::level_enum;

namespace {

// True when `text` has the shape of `pattern`, where '#' stands for a digit
// and every other character for itself.
bool has_shape(std::string_view text, std::string_view pattern) {
  // Equal lengths make it valid to use the same index in both texts. Lengths are in bytes, so a
  // letter such as Ü counts as two on both sides.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : pattern[i] != text[i]) return false;
  }
  return true;
}

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" local time.
std::time_t local_seconds(const std::string& stamp) {
  std::tm local{};
  std::istringstream(stamp) >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
  // A negative value tells mktime to work out for itself whether daylight saving time applies. The
  // zero from the initialiser would claim that it does not.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// A newline at the end of the text does not produce an extra empty line, so the size is the number
// of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The C library reads TZ only when told to.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) : variable_(std::in_place, "TZ", zone) { tzset(); }
  ~LocalZone() {
    // The variable is held in an optional so that it can be restored here, before tzset reads it
    // again. A plain member would be restored after this body, leaving the C library with the
    // test's zone.
    variable_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> variable_;
};

// Every test starts from a clean logging environment and leaves none behind.
class LoggingTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A nullptr means not set, so values from the developer's own shell cannot change the results.
  ScopedEnv level{"TAVRIN_LOG_LEVEL", nullptr};
  ScopedEnv file{"TAVRIN_LOG_FILE", nullptr};
  ScopedEnv console{"TAVRIN_LOG_STDOUT", nullptr};
};

struct LevelCase {
  const char* variable;  // nullptr: unset
  const char* default_level;
  Level expected;
};

class ResolveLogLevel : public LoggingTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ResolveLogLevel, NamesTheLevelOrFallsBackToTheDefault) {
  level.set(GetParam().variable);
  EXPECT_EQ(logging::resolve_log_level(GetParam().default_level), GetParam().expected);
}

// Names are trimmed and matched without regard to case, and both "warn" and "WARNING" are known.
// Unknown words, numbers and blank values lead to the default, which is itself read without regard
// to case, as the last row shows.
INSTANTIATE_TEST_SUITE_P(Table, ResolveLogLevel,
                         ::testing::Values(LevelCase{nullptr, "ERROR", Level::err},
                                           LevelCase{nullptr, "INFO", Level::info},
                                           LevelCase{" info ", "ERROR", Level::info},
                                           LevelCase{"warn", "ERROR", Level::warn},
                                           LevelCase{"WARNING", "ERROR", Level::warn},
                                           LevelCase{"Debug", "ERROR", Level::debug},
                                           LevelCase{"\tcritical\n", "ERROR", Level::critical},
                                           LevelCase{"verbose", "ERROR", Level::err},
                                           LevelCase{"10", "ERROR", Level::err},
                                           LevelCase{"", "ERROR", Level::err},
                                           LevelCase{"   ", "ERROR", Level::err},
                                           LevelCase{"verbose", "debug", Level::debug}));

TEST_F(LoggingTest, WritesOneLineInTheDocumentedShapeWithLocalTime) {
  // A zone far from UTC shows whether the stamp is local time.
  const LocalZone zone("TAV-05:30");
  // None of these directories exists, so opening the log has to create them.
  const auto path = dir / "not" / "yet" / "there" / "backend.log";
  file.set(path.c_str());
  level.set("warn");

  EXPECT_EQ(logging::configure_logging("ble-backend"), Level::warn);
  const auto manager = logging::channel("tavrin.ble.manager");
  manager->info("below the level");
  manager->warn("text {}", 42);
  // Taken right after logging, so that the stamp in the file can be compared with it.
  const std::time_t now = std::time(nullptr);
  logging::flush();

  const auto lines = lines_of(read_file(path));
  // The info record is below the configured level, so one line remains.
  ASSERT_EQ(lines.size(), 1u) << read_file(path);
  ASSERT_TRUE(has_shape(lines[0], "####-##-## ##:##:##,### [WARNING] [ble-backend] tavrin.ble.manager: text 42"))
      << lines[0];
  // The first 19 characters are the stamp up to the seconds. A stamp in UTC would be off by 19800
  // seconds, far beyond the two allowed for a slow run.
  EXPECT_LE(std::abs(std::difftime(now, local_seconds(lines[0].substr(0, 19)))), 2.0) << lines[0];
}

TEST_F(LoggingTest, ShowsEveryLevelByItsUpperCaseName) {
  const auto path = dir / "levels.log";
  file.set(path.c_str());
  level.set("DEBUG");
  logging::configure_logging("ble-backend");
  const auto log = logging::channel("server");
  log->debug("m");
  log->info("m");
  log->warn("m");
  log->error("m");
  log->critical("m");
  logging::flush();

  const std::vector<std::string> names{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), names.size());
  // The names are in the order of the calls above, so this checks the order of the records as
  // well.
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(has_shape(lines[i], "####-##-## ##:##:##,### [" + names[i] + "] [ble-backend] server: m")) << lines[i];
}

struct DestinationCase {
  const char* name;
  const char* log_file;  // nullptr: unset; "" set but empty; otherwise relative to the test directory
  const char* console;   // TAVRIN_LOG_STDOUT; nullptr: unset
  bool to_file;
  bool to_stderr;
};

class Destinations : public LoggingTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(Destinations, FollowTheEnvironment) {
  const auto& c = GetParam();
  const auto path = c.log_file && *c.log_file ? dir / c.log_file : std::filesystem::path();
  // A nullptr and an empty string are passed on as they are, because unset and empty are separate
  // rows of the table.
  file.set(c.log_file && *c.log_file ? path.c_str() : c.log_file);
  console.set(c.console);

  logging::configure_logging("ble-backend");
  ::testing::internal::CaptureStderr();
  logging::channel("server")->error("where does this go");
  // Has to come before the capture ends, or a record still on its way would miss it.
  logging::flush();
  const std::string captured = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(captured.find("[ERROR] [ble-backend] server: where does this go") != std::string::npos, c.to_stderr)
      << captured;
  // Without a file name there is nothing to read, and the check of standard error above covers the
  // row.
  if (!path.empty()) {
    EXPECT_EQ(read_file(path).find("server: where does this go") != std::string::npos, c.to_file);
  }
}

// Without a log file, records go to standard error. With one, the console is added when its
// variable holds some text, and "0" counts as text. Empty values act like unset ones.
INSTANTIATE_TEST_SUITE_P(Table, Destinations,
                         ::testing::Values(DestinationCase{"FileOnly", "a/b/backend.log", nullptr, true, false},
                                           DestinationCase{"FileAndConsoleEvenForZero", "backend.log", "0", true, true},
                                           DestinationCase{"EmptyConsoleIsUnset", "backend.log", "", true, false},
                                           DestinationCase{"EmptyFileIsUnset", "", nullptr, false, true},
                                           DestinationCase{"NothingSet", nullptr, nullptr, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, ASecondCallReplacesTheHandlersOfEveryChannel) {
  // Obtained before the first configuration, to show that a channel which code already holds
  // follows later changes.
  const auto early = logging::channel("tavrin.ble.hrm");
  const auto first = dir / "first.log";
  const auto second = dir / "second.log";

  file.set(first.c_str());
  logging::configure_logging("ble-backend");
  early->error("one");
  early->info("hidden at the default level");
  // Goes through the library's default logger, which must end up in the same file under the name
  // tavrin.runtime.
  spdlog::error("from the runtime");
  logging::channel(logging::HTTP_SERVER_CHANNEL)->error("from the http server");

  file.set(second.c_str());
  level.set("INFO");
  // No flush precedes this call, so the records meant for the first file must not be lost or end
  // up in the second when the handlers change.
  logging::configure_logging("ble-backend");
  early->info("two");
  logging::flush();

  const auto before = read_file(first);
  const auto after = read_file(second);
  EXPECT_NE(before.find("] [ble-backend] tavrin.ble.hrm: one\n"), std::string::npos) << before;
  EXPECT_NE(before.find("[ERROR] [ble-backend] tavrin.runtime: from the runtime\n"), std::string::npos) << before;
  EXPECT_NE(before.find("[ERROR] [ble-backend] http.server: from the http server\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("hidden"), std::string::npos);
  EXPECT_EQ(before.find("two"), std::string::npos);
  // A single line shows that none of the earlier records were written again to the new file.
  EXPECT_EQ(lines_of(after).size(), 1u) << after;
  EXPECT_NE(after.find("[INFO] [ble-backend] tavrin.ble.hrm: two\n"), std::string::npos) << after;
}

TEST_F(LoggingTest, ALogFileThatCannotBeOpenedFailsAndKeepsTheEarlierHandlers) {
  const auto working = dir / "working.log";
  file.set(working.c_str());
  logging::configure_logging("ble-backend");

  std::ofstream(dir / "plain-file") << "not a directory";
  std::filesystem::create_directory(dir / "a-directory");
  // Two ways to fail: a plain file where a directory is needed, and a directory where the file
  // should be.
  for (const auto& bad : {dir / "plain-file" / "backend.log", dir / "a-directory"}) {
    file.set(bad.c_str());
    EXPECT_ANY_THROW(logging::configure_logging("ble-backend")) << bad;
  }
  // The failed calls must not have taken down the working handlers, so this record still reaches
  // the first file.
  logging::channel("server")->error("still here");
  logging::flush();
  EXPECT_NE(read_file(working).find("server: still here"), std::string::npos);
}

struct FilterCase {
  const char* name;
  logging::HttpLogRecord record;
  bool kept;
};

class HttpLogNoiseFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(HttpLogNoiseFilter, DropsOnlyTheRecordsOfAClientThatWentAway) {
  EXPECT_EQ(logging::HttpLogNoiseFilter{}.filter(GetParam().record), GetParam().kept);
}

using Error = logging::HttpLogRecord::Error;
// A record is dropped when its message says that write() came before start_response, or when its
// error is flagged true and names start_response. Either sign alone is not enough for an error:
// the flag with another text is kept, and so is the text without the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpLogNoiseFilter,
    ::testing::Values(
        FilterCase{"WriteBeforeStartResponse", {"Error on request: write() before start_response", {}}, false},
        FilterCase{"AssertionAboutStartResponse", {"Error on request", Error{true, "start_response was not called"}}, false},
        FilterCase{"OtherAssertion", {"Error on request", Error{true, "headers already sent"}}, true},
        FilterCase{"OtherErrorNamingStartResponse", {"Error on request", Error{false, "start_response failed"}}, true},
        FilterCase{"PlainRecord", {"127.0.0.1 - GET /health 200", {}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The trace log lives in the user's state directory; the working directory
// is a scratch one, to show that nothing lands there.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path() / "cwd");
    // The working directory belongs to the whole process, which is why the old one is saved first
    // and put back in TearDown.
    std::filesystem::current_path(dir.path() / "cwd");
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time that is removed.
  void TearDown() override { std::filesystem::current_path(previous_); }

  std::vector<std::string> files_in_working_directory() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "cwd"))
      names.push_back(entry.path().filename());
    return names;
  }

  // Must be declared before home, whose initial value is built from this path.
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};

 private:
  std::filesystem::path previous_;
};

TEST_F(TraceLog, ThePathFollowsTheStateDirectory) {
  EXPECT_EQ(logging::btle_trace_log_path(), dir.path() / "home" / ".local" / "state" / "Tavrin" / "btle.log");
  state.set((dir.path() / "state").c_str());
  // The variable already names the state directory, so ".local/state" is not added to it.
  EXPECT_EQ(logging::btle_trace_log_path(), dir.path() / "state" / "Tavrin" / "btle.log");
  // Relative or empty values are not state directories.
  for (const char* ignored : {"relative/state", ""}) {
    state.set(ignored);
    EXPECT_EQ(logging::btle_trace_log_path(), dir.path() / "home" / ".local" / "state" / "Tavrin" / "btle.log")
        << ignored;
  }
}

TEST_F(TraceLog, AppendsOneStampedLinePerCallCreatingItsDirectory) {
  state.set((dir.path() / "state").c_str());
  const auto log = dir.path() / "state" / "Tavrin" / "btle.log";
  logging::append_btle_startup_log("STARTUP pid=812 host=127.0.0.1 port=57321");
  logging::append_btle_startup_log("Ünïcode stays UTF-8");

  const auto lines = lines_of(read_file(log));
  // Two calls give two lines, so the function adds the line end itself. It also creates the
  // missing directories, since nothing here has done so.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has_shape(lines[0], "####-##-## ##:##:## STARTUP pid=812 host=127.0.0.1 port=57321")) << lines[0];
  EXPECT_TRUE(has_shape(lines[1], "####-##-## ##:##:## Ünïcode stays UTF-8")) << lines[1];
  // The trace stamp has no milliseconds but is local time as well, and is checked with the same
  // tolerance.
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), local_seconds(lines[0].substr(0, 19)))), 2.0) << lines[0];
  EXPECT_TRUE(files_in_working_directory().empty());

  // Later lines are appended, never truncating what is there.
  logging::append_btle_startup_log("again");
  EXPECT_EQ(lines_of(read_file(log)).size(), 3u);
}

TEST_F(TraceLog, AFileThatCannotBeOpenedFailsWithTheSystemsError) {
  // Creates a directory at the very path of the log file, so that opening it for writing fails
  // with EISDIR.
  std::filesystem::create_directories(logging::btle_trace_log_path());
  try {
    logging::append_btle_startup_log("STARTUP pid=1 host=127.0.0.1 port=57321");
    // FAIL records the failure and returns from the test, so reaching this line cannot be mistaken
    // for the expected exception.
    FAIL() << "expected a failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    // The message has to name the path, so that the user can tell which file could not be opened.
    EXPECT_NE(std::string(e.what()).find(logging::btle_trace_log_path().string()), std::string::npos) << e.what();
  }
}

}  // namespace
