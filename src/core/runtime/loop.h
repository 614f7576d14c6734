#pragma once
#include <condition_variable>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "core/runtime/errors.h"
#include "core/runtime/task.h"

namespace tavrin::runtime {

// An event loop on a thread of its own, run until the process ends. Other
// threads hand it work with post() or run().
class Loop {
 public:
  // Starts the thread, named `thread_name` (as the system shows it).
  explicit Loop(std::string thread_name);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop and joins its thread; the program's loop is never
  // destroyed, tests' loops are.
  ~Loop();

  net::any_io_executor executor() { return context_.get_executor(); }
  bool on_loop_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

  // Queues `fn` on the loop, first in, first out. Any thread.
  void post(std::function<void()> fn) { net::post(context_, std::move(fn)); }

  // Runs `op` as a task on the loop and blocks the calling thread until it
  // ends or `timeout_s` seconds pass. Returns its result or rethrows its
  // failure; a task cancelled on the loop gives Cancelled. When the wait
  // runs out, the task is cancelled (the caller does not wait for it to
  // unwind) and Timeout is thrown. Never call it on the loop thread.
  template <typename T>
  T run(std::function<net::awaitable<T>()> op, double timeout_s, std::string name = "run_ble");

 private:
  template <typename T>
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::shared_ptr<Task> task;  // loop thread only
  };

  // Blocks until `done` or the deadline; true when done.
  template <typename T>
  static bool wait(Outcome<T>& outcome, double timeout_s);

  net::io_context context_{1};
  std::thread thread_;
  std::thread::id thread_id_;
};

template <typename T>
bool Loop::wait(Outcome<T>& outcome, double timeout_s) {
  std::unique_lock lock(outcome.mutex);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0));
  return outcome.cv.wait_until(lock, deadline, [&] { return outcome.done; });
}

template <typename T>
T Loop::run(std::function<net::awaitable<T>()> op, double timeout_s, std::string name) {
  auto outcome = std::make_shared<Outcome<T>>();
  post([this, outcome, op = std::move(op), name = std::move(name)]() mutable {
    auto body = [outcome, op = std::move(op)](Task&) -> net::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await op();
        outcome->value = true;
      } else {
        outcome->value.emplace(co_await op());
      }
    };
    outcome->task = Task::spawn(executor(), std::move(name), std::move(body), [outcome](Task& task) {
      // The task's body holds the outcome: let go of the task so that the
      // two do not keep each other alive.
      outcome->task.reset();
      std::lock_guard lock(outcome->mutex);
      if (task.cancelled()) outcome->error = std::make_exception_ptr(Cancelled());
      else if (task.error()) outcome->error = task.error();
      outcome->done = true;
      outcome->cv.notify_all();
    });
  });
  if (!wait(*outcome, timeout_s)) {
    post([outcome] {
      if (outcome->task) outcome->task->cancel();
    });
    throw Timeout();
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace tavrin::runtime
