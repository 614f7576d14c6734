/*
 * Turns the end of awaited work into a value, so the caller can finish its own steps before it
 * deals with a failure.
 */
#include "core/runtime/settle.h"

#include "core/runtime/errors.h"

namespace tavrin::runtime {

Settled Settled::never_begun() { return Settled{std::make_exception_ptr(Cancelled()), true}; }

bool stop_requested(const net::cancellation_state& state) noexcept {
  return state.cancelled() != net::cancellation_type::none;
}

net::awaitable<Settled> settle(net::awaitable<void> work) {
  Settled settled;
  try {
    co_await std::move(work);
  } catch (...) {
    settled.failure = std::current_exception();
  }
  // Read here because co_await is not allowed inside a catch handler.
  if (settled.failure)
    settled.stopped = is_cancellation(settled.failure) || stop_requested(co_await net::this_coro::cancellation_state);
  co_return settled;
}

}  // namespace tavrin::runtime
