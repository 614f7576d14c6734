#pragma once
#include <list>

#include "core/runtime/clock.h"

namespace tavrin::runtime {

// A one-shot flag that tasks on the loop can wait for.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter. Later waits return at once.
  void set();
  bool is_set() const noexcept { return set_; }

  // Returns once the flag is set. Throws Cancelled when the waiting task is
  // cancelled first.
  net::awaitable<void> wait();

  // Returns true once the flag is set, false when `timeout` (real time, not
  // scaled) passes first. Throws Cancelled like wait().
  net::awaitable<bool> wait_for(Clock::duration timeout);

 private:
  net::awaitable<bool> wait_until(Clock::time_point deadline);

  std::list<net::steady_timer*> waiters_;
  bool set_ = false;
};

}  // namespace tavrin::runtime
