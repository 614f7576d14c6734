#include "core/runtime/task.h"

#include "core/runtime/errors.h"

namespace tavrin::runtime {

Task::Task(std::string name, net::any_io_executor executor, Body body)
    : name_(std::move(name)), executor_(std::move(executor)), body_(std::move(body)) {}

std::shared_ptr<Task> Task::spawn(net::any_io_executor executor, std::string name, Body body,
                                  DoneHandler on_done) {
  auto task = std::make_shared<Task>(std::move(name), executor, std::move(body));
  net::post(executor, [task, on_done = std::move(on_done)]() mutable { task->start(std::move(on_done)); });
  return task;
}

void Task::start(DoneHandler on_done) {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  started_ = true;
  auto self = shared_from_this();
  auto complete = [self, on_done = std::move(on_done)](std::exception_ptr error) {
    self->finish(error);
    if (on_done) on_done(*self);
  };
  if (cancel_requested_) {
    // Cancelled before its first step: the body never runs.
    complete(std::make_exception_ptr(Cancelled()));
    return;
  }
  net::co_spawn(executor_, body_(*this), net::bind_cancellation_slot(signal_.slot(), std::move(complete)));
}

void Task::cancel() {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  if (done() || cancel_requested_) return;
  cancel_requested_ = true;
  if (started_) signal_.emit(net::cancellation_type::all);
}

void Task::finish(std::exception_ptr error) {
  // A task that was asked to stop and ended by throwing ended by the
  // cancellation, whatever the awaited operation reported on the way out.
  if (error && (is_cancellation(error) || cancel_requested_)) {
    cancelled_ = true;
  } else {
    error_ = error;
  }
  done_.set();
  // The body's captures may hold whoever holds this task; its coroutine has
  // ended, so drop it, from the queue rather than from under its last step.
  net::post(executor_, [body = std::move(body_)] {});
}

net::awaitable<void> Task::join() {
  TAVRIN_ASSERT_ON_LOOP(on_a_loop_thread());
  auto keep = shared_from_this();
  try {
    co_await done_.wait();
  } catch (const Cancelled&) {
    cancel();
  }
  if (!done()) {
    co_await net::this_coro::reset_cancellation_state();
    co_await done_.wait();
    throw Cancelled();
  }
  if (cancelled_) throw Cancelled();
  if (error_) std::rethrow_exception(error_);
}

}  // namespace tavrin::runtime
