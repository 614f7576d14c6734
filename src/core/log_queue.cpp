#include "core/log_queue.h"

#include <fmt/format.h>

#include "core/logging_setup.h"
#include "core/logging_setup_system.h"

namespace tavrin::logging {

LogQueue::LogQueue(std::shared_ptr<spdlog::sinks::sink> target, std::size_t limit)
    : target_(std::move(target)), limit_(limit) {
  queue_.reserve(64);
  thread_ = start_log_thread([this] { write_batches(); });
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_cv_.notify_one();
  thread_.join();
}

void LogQueue::log(const spdlog::details::log_msg& record) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= limit_) {
      ++dropped_;
      return;
    }
    queue_.emplace_back(record);
    ++queued_;
    wake = idle_;
  }
  if (wake) queued_cv_.notify_one();
}

void LogQueue::flush() {
  std::unique_lock lock(mutex_);
  const auto wanted = queued_;
  written_cv_.wait_for(lock, FLUSH_LIMIT, [&] { return written_ >= wanted; });
}

void LogQueue::write_batches() {
  std::vector<spdlog::details::log_msg_buffer> batch;
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return !queue_.empty() || dropped_ > 0 || stopping_; };
  for (;;) {
    if (!ready()) {
      // A moment before sleeping: records logged meanwhile (a busy loop logs
      // thousands a second) come in the next batch without a wake-up each.
      lock.unlock();
      std::this_thread::sleep_for(LINGER);
      lock.lock();
    }
    idle_ = true;
    queued_cv_.wait(lock, ready);
    idle_ = false;
    if (queue_.empty() && dropped_ == 0) return;  // stopping, with nothing left
    batch.swap(queue_);
    const auto dropped = std::exchange(dropped_, 0);
    const auto taken = queued_;
    lock.unlock();

    // A handler that throws (a full disk) must not end the thread that every
    // record needs; the next batch tries again.
    try {
      for (const auto& record : batch) target_->log(record);
      if (dropped > 0) {
        const auto text =
            fmt::format("{} log records were dropped: the log could not be written as fast as they came", dropped);
        target_->log(spdlog::details::log_msg(RUNTIME_CHANNEL, spdlog::level::err, text));
      }
      target_->flush();
    } catch (...) {
    }
    batch.clear();

    lock.lock();
    written_ = taken;
    written_cv_.notify_all();
  }
}

}  // namespace tavrin::logging
