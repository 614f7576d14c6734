#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime/errors.h"
#include "core/util/net.h"

namespace tavrin::runtime {

namespace detail {

// What a piece of work handed to another thread left for the task waiting
// on it. Written and read on the waiting task's thread only: the other
// thread hands its outcome over by posting there.
template <class T>
struct Handover {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  net::steady_timer* waiter = nullptr;  // null once the waiting task has left
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
};

// Hands `value` (or `error`) to the task waiting on `handover`, on that
// task's executor `home`. Any thread.
template <class T>
void hand_back(std::shared_ptr<Handover<T>> handover, const net::any_io_executor& home,
               std::optional<typename Handover<T>::Value> value, std::exception_ptr error) {
  net::post(home, [handover = std::move(handover), value = std::move(value), error]() mutable {
    handover->done = true;
    handover->value = std::move(value);
    handover->error = error;
    if (handover->waiter) handover->waiter->cancel();
  });
}

// Suspends the awaiting task until `begin(handover, home)` has led to
// hand_back, and answers the handover then (rethrowing its error). A
// cancellation of the task ends the wait at once with Cancelled.
template <class T, class Begin>
net::awaitable<std::shared_ptr<Handover<T>>> handed_over(Begin begin) {
  const auto home = co_await net::this_coro::executor;
  net::steady_timer timer(home, net::steady_timer::time_point::max());
  auto handover = std::make_shared<Handover<T>>();
  handover->waiter = &timer;
  struct Leave {
    Handover<T>& handover;
    ~Leave() { handover.waiter = nullptr; }
  } leave{*handover};
  begin(handover, home);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  if (!handover->done) throw Cancelled();
  if (handover->error) std::rethrow_exception(handover->error);
  co_return handover;
}

}  // namespace detail

// Runs `work` on `where` (a thread that may block: files, a database) and
// resumes the awaiting task on its own executor with work's result, or
// rethrows the exception work threw, unchanged. The awaiting task's thread
// goes on with other work meanwhile; pieces of work given to a
// single-threaded `where` run one at a time, in the order given.
//
// A cancellation of the awaiting task ends the wait at once with Cancelled.
// The work itself cannot be interrupted: it still runs to its end, and its
// outcome is dropped, so `work` must own everything it uses.
//
// Awaited from a task whose executor runs one handler at a time (the loop,
// a strand). A `work` that captures by value is made before the co_await
// expression, not inside it: g++ 12 destroys such a temporary twice.
template <class Work>
net::awaitable<std::invoke_result_t<Work&>> run_on(net::any_io_executor where, Work work) {
  using T = std::invoke_result_t<Work&>;
  using Value = typename detail::Handover<T>::Value;
  auto begin = [where = std::move(where), work = std::move(work)](std::shared_ptr<detail::Handover<T>> handover,
                                                                 const net::any_io_executor& home) mutable {
    net::post(where, [handover = std::move(handover), home, work = std::move(work)]() mutable {
      std::optional<Value> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<T>) {
          work();
          value.emplace(true);
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      detail::hand_back(std::move(handover), home, std::move(value), error);
    });
  };
  auto handover = co_await detail::handed_over<T>(std::move(begin));
  if constexpr (!std::is_void_v<T>) co_return std::move(*handover->value);
}

// Suspends the awaiting task until the `finish` that `start(finish)` is
// given has been called, from any thread, once: with null the task resumes,
// with a failure it rethrows that. A cancellation of the awaiting task ends
// the wait at once with Cancelled; a later finish is then ignored.
template <class Start>
net::awaitable<void> until_finished(Start start) {
  auto begin = [start = std::move(start)](std::shared_ptr<detail::Handover<void>> handover,
                                          const net::any_io_executor& home) mutable {
    start([handover = std::move(handover), home](std::exception_ptr error) {
      detail::hand_back(handover, home, std::optional<bool>(true), std::move(error));
    });
  };
  co_await detail::handed_over<void>(std::move(begin));
}

}  // namespace tavrin::runtime
