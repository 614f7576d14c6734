#include "core/runtime/loop.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <spdlog/spdlog.h>

#include "core/util/process.h"

namespace tavrin::runtime {
namespace {

thread_local bool t_loop_thread = false;
thread_local bool t_never_blocks = false;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds > 0 ? seconds : 0.0));
}

}  // namespace

bool on_a_loop_thread() noexcept { return t_loop_thread; }

bool may_block_here() noexcept { return !t_never_blocks; }

void wrong_thread(const char* rule, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s %s\n", file, line, function, rule);
  std::abort();
}

namespace detail {

void CallState::finish(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  done_ = true;
  if (waiter_) waiter_->cancel();
}

net::awaitable<bool> CallState::wait_until(Clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  // However the wait ends, even by the coroutine's destruction, the loop
  // must not reach the timer after it is gone.
  struct Leave {
    CallState& call;
    ~Leave() {
      std::lock_guard lock(call.mutex_);
      call.waiter_ = nullptr;
    }
  } leave{*this};
  // The wait starts under the lock that finish() takes: either finish() sees
  // the timer and cancels its wait, or this sees the call done and cancels
  // it itself. Cancelled or expired, the timer resumes the coroutine
  // through its own executor.
  auto start_wait = [this, &timer](auto handler) {
    std::lock_guard lock(mutex_);
    timer.async_wait(std::move(handler));
    if (done_) timer.cancel();
    else waiter_ = &timer;
  };
  auto token = net::as_tuple(net::use_awaitable);
  co_await net::async_initiate<decltype(token), void(boost::system::error_code)>(start_wait, token);
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    done = done_;
  }
  co_return done;
}

}  // namespace detail

Loop::Loop(std::string thread_name, ThreadKind kind) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, thread_name = std::move(thread_name), kind, &started] {
    name_this_thread(thread_name);
    t_loop_thread = true;
    t_never_blocks = kind == ThreadKind::never_blocks;
    started.set_value(std::this_thread::get_id());
    auto work = net::make_work_guard(context_);
    // A handler that throws must not end the loop: the process lives on it.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& e) {
        spdlog::error("Unhandled error on the event loop: {}", e.what());
      } catch (...) {
        spdlog::error("Unhandled error on the event loop");
      }
    }
  });
  thread_id_ = id.get();
}

Loop::~Loop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

net::awaitable<void> Loop::run_call(std::shared_ptr<detail::CallState> call, std::string name, Task::Body body,
                                    double timeout_s, double unwind_s) {
  const auto deadline = after(timeout_s);
  net::post(context_, [this, call, name = std::move(name), body = std::move(body)]() mutable {
    call->task = Task::spawn(executor(), std::move(name), std::move(body), [call](Task& task) {
      call->finish(task.cancelled() ? std::make_exception_ptr(Cancelled()) : task.error());
    });
  });
  bool done = false;
  try {
    done = co_await call->wait_until(deadline);
  } catch (...) {
    // The caller was cancelled before it could begin to wait.
  }
  if (done) {
    if (call->error()) std::rethrow_exception(call->error());
    co_return;
  }
  post([call] {
    if (auto task = call->task.lock()) task->cancel();
  });
  // The task may still use what the caller lent it until it has unwound:
  // wait for that (bounded), also when the caller itself is being
  // cancelled, whose cancellation would otherwise cut this wait short.
  // (The cancellation state is read directly: any other await would throw
  // once the caller is cancelled.)
  const auto none = net::cancellation_type::none;
  bool caller_cancelled = (co_await net::this_coro::cancellation_state).cancelled() != none;
  co_await net::this_coro::reset_cancellation_state();
  co_await call->wait_until(after(unwind_s));
  caller_cancelled = caller_cancelled || (co_await net::this_coro::cancellation_state).cancelled() != none;
  if (caller_cancelled) throw Cancelled();
  throw Timeout();
}

}  // namespace tavrin::runtime
