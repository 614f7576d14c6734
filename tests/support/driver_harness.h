#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "ble/stack/central.h"
#include "core/logging_setup.h"

namespace tavrin::testing {

// "16 3C 00 04" -> bytes.
inline ble::Bytes hex_bytes(std::string_view hex) {
  ble::Bytes out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// Collects the lines one log channel writes, at every level, for the life of
// the capture. Create it before the loop that logs, so that it outlives it.
class LogCapture {
 public:
  explicit LogCapture(std::string_view channel)
      : logger_(logging::channel(channel)),
        saved_level_(logger_->level()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(saved_level_);
  }

  // The messages alone, without the line end.
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines)
      if (!line.empty() && line.back() == '\n') line.pop_back();
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum saved_level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Records handed to a callback on the loop, read by the test's thread.
template <typename Record>
class RecordSink {
 public:
  void push(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    cv_.notify_all();
  }

  // Waits (real time, bounded) until `count` records have arrived; false when
  // they do not come.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return records_.size() >= count; });
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace tavrin::testing
