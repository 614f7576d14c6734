#pragma once
#include <exception>
#include <utility>

#include "core/util/net.h"

// Awaiting work whose failure the awaiting task must see through before it
// goes on: clean-up that has to run, a log line that a cancellation must not
// write.
//
// One rule for every co_await in the program: g++ 12 destroys a temporary
// made inside a co_await expression twice when it has a destructor (a
// lambda with captures, a handler holding a shared pointer). Such values
// are built as named variables before the co_await that uses them.
namespace tavrin::runtime {

// How awaited work ended.
struct Settled {
  std::exception_ptr failure;  // null when it succeeded
  // The failure ended the work because the awaiting task was asked to stop:
  // a cancellation itself, or whatever an operation threw while the task
  // was being cancelled. Such an end is never a failure of its own.
  bool stopped = false;

  bool failed() const noexcept { return failure != nullptr; }

  // The end of work that a task asked to stop does not begin.
  static Settled never_begun();
};

// Whether the task whose state this is has been asked to stop. Read the
// state with `co_await net::this_coro::cancellation_state`, the one await
// that does not throw once the task is cancelled.
bool stop_requested(const net::cancellation_state& state) noexcept;

// Awaits `work` and answers how it ended instead of throwing. Like every
// nested coroutine, it does not start in a task already asked to stop: the
// co_await of it throws at once. Code that must clean up after it asks
// stop_requested() first and takes Settled::never_begun() then.
net::awaitable<Settled> settle(net::awaitable<void> work);

namespace detail {
template <class T>
net::awaitable<void> store_result(net::awaitable<T> work, T& result) {
  result = co_await std::move(work);
}
}  // namespace detail

// The same for work with a result, which lands in `result` on success.
template <class T>
net::awaitable<Settled> settle(net::awaitable<T> work, T& result) {
  return settle(detail::store_result(std::move(work), result));
}

}  // namespace tavrin::runtime
