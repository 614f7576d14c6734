#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/event.h"

namespace tavrin::runtime {

// A named coroutine running on the loop, which other tasks can wait for and
// cancel. Cancellation reaches the task at its current or next suspension
// point, where it unwinds and runs its own clean-up: destructors and catch
// blocks. Clean-up that must itself await first calls
// `co_await net::this_coro::reset_cancellation_state()`, so that the awaits
// it makes are not cancelled in turn.
//
// Every member is for the loop thread only.
class Task : public std::enable_shared_from_this<Task> {
 public:
  // The task body receives its own task, so that it can tell whether a
  // record of some running task is itself.
  using Body = std::function<net::awaitable<void>(Task& self)>;
  using DoneHandler = std::function<void(Task&)>;

  // Starts `body` as a new task. The body's first step runs later, from the
  // loop's queue, never inside this call, so the caller can record the
  // handle before the body runs. `on_done` runs once when the task ends.
  static std::shared_ptr<Task> spawn(net::any_io_executor executor, std::string name, Body body,
                                     DoneHandler on_done = {});

  const std::string& name() const noexcept { return name_; }

  // Asks the task to stop. Does nothing once it has ended.
  void cancel();

  bool done() const noexcept { return done_.is_set(); }
  // Ended by cancellation (not by a failure of its own).
  bool cancelled() const noexcept { return done() && cancelled_; }
  // The failure it ended with, or null (also when it was cancelled).
  std::exception_ptr error() const noexcept { return error_; }

  // Returns once the task has ended, whatever the outcome. Throws Cancelled
  // when the waiting task is cancelled first; the awaited task goes on.
  net::awaitable<void> wait() { co_await done_.wait(); }
  // Like wait(), but gives up after `timeout` (real time): false then.
  net::awaitable<bool> wait_for(Clock::duration timeout) { co_return co_await done_.wait_for(timeout); }

  // Waits for the task as its owner: a cancellation of the waiting task is
  // passed on to this one, which is then awaited to its end. Rethrows the
  // task's failure, and throws Cancelled when it was cancelled.
  net::awaitable<void> join();

  Task(std::string name, net::any_io_executor executor, Body body);

 private:
  void start(DoneHandler on_done);
  void finish(std::exception_ptr error);

  std::string name_;
  net::any_io_executor executor_;
  Body body_;  // kept alive for as long as the coroutine it made may run
  net::cancellation_signal signal_;
  Event done_;
  bool started_ = false;
  bool cancel_requested_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
};

}  // namespace tavrin::runtime
