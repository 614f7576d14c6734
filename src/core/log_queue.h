#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

namespace tavrin::logging {

// A sink that hands each record to a thread of its own, which writes it
// through `target`: a thread that logs, the BLE loop among them, never waits
// for a file or a pipe. Records keep their order. The target is flushed after
// each batch the thread takes, so a record is out within a millisecond of
// being logged.
//
// When the target cannot keep up (a reader that stopped draining standard
// error) at most `limit` records wait; later ones are dropped, and an error
// line with their count is written once the target takes records again.
//
// Destroying the queue writes what is left and joins its thread; the
// program's own queue is never destroyed, as threads still log while the
// process exits. Any thread.
class LogQueue final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = 10000;
  static constexpr std::chrono::seconds FLUSH_LIMIT{1};

  explicit LogQueue(std::shared_ptr<spdlog::sinks::sink> target, std::size_t limit = DEFAULT_LIMIT);
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  ~LogQueue() override;

  void log(const spdlog::details::log_msg& record) override;
  // Returns once every record logged before the call has been written and
  // the target flushed, or after FLUSH_LIMIT when the target takes nothing
  // (a pipe nobody reads): a program on its way out must not hang on it.
  void flush() override;
  // The target's handlers carry their own formats.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static constexpr std::chrono::microseconds LINGER{500};

  void write_batches();

  const std::shared_ptr<spdlog::sinks::sink> target_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable queued_cv_;
  std::condition_variable written_cv_;
  std::vector<spdlog::details::log_msg_buffer> queue_;
  std::uint64_t queued_ = 0;   // records accepted so far
  std::uint64_t written_ = 0;  // of those, written and flushed
  std::uint64_t dropped_ = 0;  // refused since the last batch
  bool idle_ = false;          // the thread waits for records
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavrin::logging
