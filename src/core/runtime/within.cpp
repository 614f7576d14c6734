/*
 * Races two tasks: one runs the body, the other sleeps for the limit and then cancels it, setting
 * a shared flag that tells this cancellation from others.
 */
#include "core/runtime/within.h"

#include <memory>

#include "core/runtime/errors.h"

namespace tavrin::runtime {

net::awaitable<bool> run_within(Seconds limit, std::string name, Task::Body body) {
  auto executor = co_await net::this_coro::executor;
  auto timed_out = std::make_shared<bool>(false);
  auto task = Task::spawn(executor, name, std::move(body));
  // Holds the task weakly, so a sleeping watchdog does not keep it alive.
  Task::Body time_out = [weak = std::weak_ptr(task), limit, timed_out](Task&) -> net::awaitable<void> {
    co_await sleep_for(limit);
    if (auto task = weak.lock(); task && !task->done()) {
      *timed_out = true;
      task->cancel();
    }
  };
  auto watchdog = Task::spawn(executor, name + " watchdog", std::move(time_out));
  struct StopWatchdog {
    std::shared_ptr<Task> watchdog;
    ~StopWatchdog() { watchdog->cancel(); }
  } stop{watchdog};
  try {
    co_await task->join();
  } catch (const Cancelled&) {
    if (!*timed_out) throw;
  }
  // Still false when the body, cancelled at the limit, ends without throwing.
  co_return !*timed_out;
}

}  // namespace tavrin::runtime
