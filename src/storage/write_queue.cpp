/*
 * Holds store writes in order while a drainer works them off. When push returns true the caller
 * must start draining: take head, attempt it, report through landed or failed, and repeat until
 * head is empty. The mutex guards the queue, the draining flag and the error text; callbacks run
 * after it is released.
 */
#include "storage/write_queue.h"

#include <utility>

#include "core/metrics.h"

namespace tavrin::storage {

bool WriteQueue::push(Write write) {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    // True only for the push that finds no drain under way.
    start = !std::exchange(draining_, true);
  }
  if (changed_) changed_();
  return start;
}

std::optional<std::vector<StoreChange>> WriteQueue::head() {
  const std::lock_guard lock(mutex_);
  if (writes_.empty()) {
    // Cleared under the lock that saw the queue empty, so a later push starts a new drain instead
    // of being stranded.
    draining_ = false;
    return std::nullopt;
  }
  return writes_.front().changes;
}

void WriteQueue::landed() {
  std::vector<Done> finished;
  bool emptied = false;
  {
    const std::lock_guard lock(mutex_);
    if (writes_.empty()) return;
    finished.push_back(std::move(writes_.front().done));
    writes_.pop_front();
    error_.reset();
    emptied = writes_.empty();
  }
  settle(std::move(finished), nullptr, emptied);
}

bool WriteQueue::failed(const std::exception_ptr& failure, std::string text, bool for_good) {
  metrics::registry().store_write_failures.add();
  std::vector<Done> refused;
  bool head_stays = false;
  bool emptied = false;
  {
    const std::lock_guard lock(mutex_);
    if (writes_.empty()) return false;
    if (for_good || writes_.front().on_failure == OnFailure::refuse) {
      refused.push_back(std::move(writes_.front().done));
      writes_.pop_front();
    } else {
      head_stays = true;
      error_ = std::move(text);
      // Writes that refuse on failure don't wait behind a stuck head; those that keep waiting
      // stay, in order.
      std::erase_if(writes_, [&](Write& write) {
        if (write.on_failure != OnFailure::refuse) return false;
        refused.push_back(std::move(write.done));
        return true;
      });
    }
    emptied = writes_.empty();
    if (emptied) error_.reset();
  }
  settle(std::move(refused), failure, emptied);
  return head_stays;
}

void WriteQueue::settle(std::vector<Done> finished, const std::exception_ptr& failure, bool emptied) const {
  if (changed_) changed_();
  if (emptied) emptied_.notify_all();
  for (auto& done : finished)
    if (done) done(failure);
}

// `visit` runs with the mutex held, so pushes block until it is done.
void WriteQueue::each(const std::function<void(const StoreChange&)>& visit) const {
  const std::lock_guard lock(mutex_);
  for (const auto& write : writes_)
    for (const auto& change : write.changes) visit(change);
}

std::size_t WriteQueue::size() const {
  const std::lock_guard lock(mutex_);
  return writes_.size();
}

std::optional<std::string> WriteQueue::error() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

bool WriteQueue::wait_empty(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return emptied_.wait_for(lock, limit, [this] { return writes_.empty(); });
}

}  // namespace tavrin::storage
