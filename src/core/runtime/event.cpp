/*
 * Gives each waiting task a timer of its own, listed in waiters_ while it sleeps. set() raises the
 * flag before it cancels those timers, and a resumed wait reads the flag to learn why it woke.
 */
#include "core/runtime/event.h"

#include "core/runtime/errors.h"
#include "core/runtime/loop_thread.h"

namespace tavrin::runtime {

void Event::set() {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  set_ = true;
  for (auto* timer : waiters_) timer->cancel();
}

net::awaitable<void> Event::wait() { co_await wait_until(Clock::time_point::max()); }

net::awaitable<bool> Event::wait_for(Clock::duration timeout) {
  co_return co_await wait_until(Clock::now() + timeout);
}

net::awaitable<bool> Event::wait_until(Clock::time_point deadline) {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  if (set_) co_return true;
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  const auto entry = waiters_.insert(waiters_.end(), &timer);
  struct Leave {
    std::list<net::steady_timer*>& waiters;
    std::list<net::steady_timer*>::iterator entry;
    // Runs before `timer` is destroyed, so the list holds no dangling pointer.
    ~Leave() { waiters.erase(entry); }
  } leave{waiters_, entry};
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  // Tested before ec, because a wake by set() also arrives as a cancelled wait.
  if (set_) co_return true;
  if (ec) throw Cancelled();
  co_return false;
}

}  // namespace tavrin::runtime
