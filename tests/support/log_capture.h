#pragma once
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/logging_setup.h"

namespace tavrin::testing {

using Level = spdlog::level::level_enum;

// Collects what one log channel writes, at every level, for the life of
// the capture: each line as its level and its message. Create it before the
// loop that logs, so that it outlives it.
class LogCapture {
 public:
  struct Line {
    Level level;
    std::string message;
  };

  explicit LogCapture(std::string_view channel)
      : logger_(logging::channel(channel)), saved_level_(logger_->level()), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(Level::trace);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(saved_level_);
  }

  // The messages, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot()) out.push_back(std::move(line.message));
    return out;
  }
  // How many lines are exactly `message`.
  std::size_t count(std::string_view message) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  bool contains(std::string_view message) const { return count(message) > 0; }
  // The same, and written at `level`.
  bool contains(Level level, std::string_view message) const {
    const auto all = sink_->snapshot();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.level == level && line.message == message; });
  }
  // The lines that begin with `prefix`, in order.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> snapshot() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

    std::vector<Line> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  Level saved_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavrin::testing
