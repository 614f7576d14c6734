#pragma once
#include <list>

#include "core/util/net.h"

namespace tavrin::runtime {

// An exclusive lock for tasks on the loop. A task that finds it held
// suspends (the thread never blocks); waiters get it first come, first
// served, and a waiter that is cancelled leaves the queue.
class AsyncLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) noexcept : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock and returns its guard. Throws Cancelled when the
  // waiting task is cancelled before it gets the lock.
  net::awaitable<Guard> acquire();

  bool locked() const noexcept { return locked_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  struct Waiter {
    net::steady_timer* timer;
    bool granted = false;
  };
  void unlock() noexcept;

  std::list<Waiter> waiters_;
  bool locked_ = false;
};

}  // namespace tavrin::runtime
