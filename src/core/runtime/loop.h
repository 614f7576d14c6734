#pragma once
// Threads and the loop
//
// The program's Bluetooth work runs on one Loop, the "ble-loop" thread:
// every scan, connection, notification handler, driver, trainer command,
// reconnect task and simulated device is a task there. Whatever the BLE
// layers (ble/stack, ble/protocols, ble/drivers, ble/simulated, ble/manager)
// and this runtime's Task, AsyncLock and Event offer belongs to that thread,
// unless its declaration says "any thread": it runs there without locks, and
// two tasks interleave only where one of them suspends (co_await). The loop
// never blocks: work that would (a file, the database) is not done there,
// and its log records are written by the log's own thread (log_queue.h).
//
// Other threads reach the loop in one of three ways:
//   post(fn)                queues a plain function and does not wait;
//   async_run(op, timeout)  runs a task and is co_awaited by a coroutine on
//                           another executor (the HTTP I/O threads), which
//                           suspends meanwhile and holds no thread;
//   run(op, timeout)        the same for a thread with nothing else to do
//                           (start-up, the smoke test, tests): it blocks.
// Neither form of the call ever returns while the task may still use what the
// caller lent it (see async_run), so a task may capture the caller's locals
// by reference.
//
// Loop-only entry points check their thread (TAVRIN_ASSERT_ON_LOOP, from
// loop_thread.h) in debug and sanitizer builds.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/loop_thread.h"
#include "core/runtime/task.h"

namespace tavrin::runtime {

namespace detail {

// One call's outcome, shared by the loop, which runs the task and fills it,
// and the caller, who waits for it on an executor of its own.
class CallState {
 public:
  // On the loop, once: the task ended, with `error` (null: it succeeded).
  void finish(std::exception_ptr error);
  // Suspends the calling coroutine until the task has ended or `deadline`
  // passes, whichever is first; true when it has ended. A cancellation of
  // the waiting coroutine ends the wait early.
  net::awaitable<bool> wait_until(Clock::time_point deadline);
  // Read once a wait has returned true.
  const std::exception_ptr& error() const noexcept { return error_; }

  // The loop's, to cancel the task by. Not an owner: the task's body holds
  // this state, and a task that never ends must not keep the two alive
  // after its loop has gone.
  std::weak_ptr<Task> task;

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr error_;
  // The timer of the caller's wait, while it waits: ending the task cancels
  // it, which wakes the caller on its own executor.
  net::steady_timer* waiter_ = nullptr;
};

template <typename T>
struct Call : CallState {
  std::optional<T> value;
};
template <>
struct Call<void> : CallState {};

template <typename T>
net::awaitable<void> emplace_result(net::awaitable<T> work, std::optional<T>& result) {
  result.emplace(co_await std::move(work));
}

}  // namespace detail

// Runs `work` to its end on the calling thread and returns its outcome. The
// thread waits in an io_context of the call's own, which nothing else uses,
// so anything `work` awaits elsewhere wakes it like a condition variable
// would.
template <typename T>
T block_on(net::awaitable<T> work) {
  net::io_context context{1};
  std::exception_ptr error;
  const auto keep_error = [&error](std::exception_ptr e) { error = std::move(e); };
  if constexpr (std::is_void_v<T>) {
    net::co_spawn(context, std::move(work), keep_error);
    context.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    net::co_spawn(context, detail::emplace_result(std::move(work), result), keep_error);
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Whether a loop's thread may wait on files and locks: the BLE loop must
// not; the store's thread exists to.
enum class ThreadKind { never_blocks, may_block };

// An event loop on a thread of its own, run until the process ends.
class Loop {
 public:
  // How long a call whose time is up waits for its cancelled task to unwind.
  static constexpr double UNWIND_LIMIT_S = 2.0;

  // Starts the thread, named `thread_name` (as the system shows it).
  explicit Loop(std::string thread_name, ThreadKind kind = ThreadKind::never_blocks);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop and joins its thread; the program's loop is never
  // destroyed, tests' loops are.
  ~Loop();

  net::any_io_executor executor() { return context_.get_executor(); }
  // Any thread.
  bool on_loop_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

  // Queues `fn` on the loop, first in, first out. Any thread.
  void post(std::function<void()> fn) { net::post(context_, std::move(fn)); }

  // Runs `op` as a task named `name` on the loop and completes with its
  // result or rethrows its failure; a task cancelled on the loop gives
  // Cancelled. When `timeout_s` seconds pass first, the task is cancelled
  // and then waited for, up to `unwind_s` seconds more, while it unwinds and
  // runs its clean-up; then Timeout is thrown. A cancellation of the
  // awaiting coroutine ends the call the same way, with Cancelled. Awaited
  // from a coroutine on any executor but the loop's: the outcome resumes it
  // there.
  template <typename T>
  net::awaitable<T> async_run(std::function<net::awaitable<T>()> op, double timeout_s,
                              std::string name = "run_ble", double unwind_s = UNWIND_LIMIT_S);

  // async_run, blocking the calling thread until it ends. Any thread but
  // the loop's.
  template <typename T>
  T run(std::function<net::awaitable<T>()> op, double timeout_s, std::string name = "run_ble",
        double unwind_s = UNWIND_LIMIT_S) {
    TAVRIN_ASSERT_OFF_LOOP(!on_loop_thread());
    return block_on(async_run<T>(std::move(op), timeout_s, std::move(name), unwind_s));
  }

 private:
  // Runs `body` as the task of `call` and waits for it as async_run
  // describes; returns once it has succeeded.
  net::awaitable<void> run_call(std::shared_ptr<detail::CallState> call, std::string name, Task::Body body,
                                double timeout_s, double unwind_s);

  net::io_context context_{1};
  std::thread thread_;
  std::thread::id thread_id_;
};

template <typename T>
net::awaitable<T> Loop::async_run(std::function<net::awaitable<T>()> op, double timeout_s, std::string name,
                                  double unwind_s) {
  auto call = std::make_shared<detail::Call<T>>();
  Task::Body body = [call, op = std::move(op)](Task&) -> net::awaitable<void> {
    if constexpr (std::is_void_v<T>) co_await op();
    else call->value.emplace(co_await op());
  };
  co_await run_call(call, std::move(name), std::move(body), timeout_s, unwind_s);
  if constexpr (!std::is_void_v<T>) co_return std::move(*call->value);
}

}  // namespace tavrin::runtime
