#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/store_view.h"

namespace tavrin::storage {

// The store's writes that have been asked for and not yet landed in the
// file, in the order asked. The store's thread writes the head; whoever asks
// for a write goes on at once. Any thread.
class WriteQueue {
 public:
  // Called once, with null when the write landed, or with the failure that
  // made the store drop it. Never called under the queue's lock; called
  // after `changed`.
  using Done = std::function<void(std::exception_ptr)>;

  // What happens to a write when the file refuses it.
  enum class OnFailure {
    retry,   // it stays at the head and is tried again
    refuse,  // it is dropped and its Done hears the failure
  };

  struct Write {
    std::vector<StoreChange> changes;
    OnFailure on_failure = OnFailure::retry;
    Done done;
  };

  // `changed` is called after every change of what the queue holds, before
  // anyone waiting on a write hears of it, so that what is shown of the
  // queue (the store's view) is current when a waiter goes on.
  explicit WriteQueue(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

  // Queues the write; true when nothing is writing the queue yet, so the
  // caller must start a drain.
  [[nodiscard]] bool push(Write write);

  // The changes of the head, for the drain to write; none once the queue is
  // empty, which ends the drain (the next push starts another).
  std::optional<std::vector<StoreChange>> head();

  // The head landed: it leaves the queue and the last error is cleared.
  void landed();

  // The head failed with `failure` (whose text is `text`). A head that is to
  // be refused, or that can never land (`for_good`: the write itself is at
  // fault), leaves the queue and the next write is up. Otherwise it stays,
  // to be tried again, and every write that is to be refused leaves the
  // queue: none can land before the head. Answers whether the head stays.
  bool failed(const std::exception_ptr& failure, std::string text, bool for_good);

  // Calls `visit` with the changes of every queued write, in order, under
  // the queue's lock.
  void each(const std::function<void(const StoreChange&)>& visit) const;

  std::size_t size() const;
  // Why the head has not landed yet; none once it has, or before it failed.
  std::optional<std::string> error() const;

  // Waits until the queue is empty or `limit` passes; true when empty.
  bool wait_empty(std::chrono::milliseconds limit) const;

 private:
  // Outside the lock: `changed`, then the waiters.
  void settle(std::vector<Done> finished, const std::exception_ptr& failure, bool emptied) const;

  std::function<void()> changed_;
  mutable std::mutex mutex_;
  mutable std::condition_variable emptied_;
  std::deque<Write> writes_;
  bool draining_ = false;
  std::optional<std::string> error_;
};

}  // namespace tavrin::storage
