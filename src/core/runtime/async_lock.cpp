#include "core/runtime/async_lock.h"

#include "core/runtime/errors.h"
#include "core/runtime/loop_thread.h"

namespace tavrin::runtime {

net::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  const auto entry = waiters_.insert(waiters_.end(), Waiter{&timer});
  // Leaving the queue must happen on every path, also when the wait throws.
  struct Leave {
    std::list<Waiter>& waiters;
    std::list<Waiter>::iterator entry;
    bool granted() const { return entry->granted; }
    ~Leave() { waiters.erase(entry); }
  } leave{waiters_, entry};
  try {
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  } catch (...) {
    // The lock may have been handed over at the same moment; give it on.
    if (leave.granted()) unlock();
    throw;
  }
  if (!leave.granted()) throw Cancelled();
  co_return Guard(this);
}

void AsyncLock::unlock() noexcept {
  for (auto& waiter : waiters_) {
    if (waiter.granted) continue;
    // Ownership passes straight to the first waiter; the lock stays held.
    waiter.granted = true;
    waiter.timer->cancel();
    return;
  }
  locked_ = false;
}

}  // namespace tavrin::runtime
