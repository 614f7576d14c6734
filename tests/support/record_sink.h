#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "support/eventually.h"

namespace tavrin::testing {

// Records that a callback receives on another thread (the loop), for the
// test's thread to wait for and read.
template <typename Record>
class RecordSink {
 public:
  void push(Record record) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    arrived_.notify_all();
  }

  // Waits until `count` records have arrived in all; false when they do not
  // come within `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = WAIT_LIMIT) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return records_.size() >= count; });
  }

  // Waits for the first record after the first `skip` that `match` accepts;
  // nullopt when none comes within `limit`.
  std::optional<Record> wait_for_match(const std::function<bool(const Record&)>& match, std::size_t skip = 0,
                                       std::chrono::milliseconds limit = WAIT_LIMIT) {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    arrived_.wait_for(lock, limit, [&] {
      for (; skip < records_.size(); ++skip) {
        if (match(records_[skip])) {
          found = records_[skip];
          return true;
        }
      }
      return false;
    });
    return found;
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
  std::condition_variable arrived_;
  std::vector<Record> records_;
};

}  // namespace tavrin::testing
