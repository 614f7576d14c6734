#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace tavrin::logging {

// A handler that keeps the last `capacity` lines of the log in memory, in
// the log's own format, for a rider to attach to a support request. It sits
// beside the other handlers, so it is written by the log's thread and sees
// the lines at the level the log is set to. Any thread.
class RecentLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 500;

  explicit RecentLines(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  // Oldest first, without line ends.
  std::vector<std::string> lines();

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override;
  void flush_() override {}

 private:
  const std::size_t capacity_;
  std::deque<std::string> lines_;
};

}  // namespace tavrin::logging
