/*
 * Checks the blocking run call, tasks, the async lock and the scaled clock against a real loop.
 * Each test builds its own Loop, passes a coroutine to loop.run with a deadline, and asserts
 * either inside that coroutine or once run has returned or thrown. Locals are captured by
 * reference and written on the loop thread, so the test relies on run blocking until the work is
 * over. The time scale is set outside the Loop object, so the tests that change it put it back to
 * 1.0.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/async_lock.h"
#include "core/runtime/loop.h"
#include "support/eventually.h"

using namespace tavrin;
using namespace tavrin::runtime;
using namespace std::chrono_literals;
using tavrin::testing::eventually;

namespace {

TEST(RunBle, ReturnsTheResultOfTheOperation) {
  Loop loop("test-loop");
  auto value = loop.run<int>([]() -> net::awaitable<int> {
    co_await sleep_for(Seconds(0.001));
    co_return 42;
  }, 5.0);
  EXPECT_EQ(value, 42);
}

TEST(RunBle, PassesTheOperationsOwnFailureUnchanged) {
  Loop loop("test-loop");
  try {
    loop.run<void>([]() -> net::awaitable<void> {
      co_await sleep_for(Seconds(0.001));
      throw std::runtime_error("radio says no");
    }, 5.0);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "radio says no");
  }
}

TEST(RunBle, TimeoutCancelsTheTaskWhichRunsItsCleanUp) {
  Loop loop("test-loop");
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> went_on{false};
  EXPECT_THROW(loop.run<void>([&]() -> net::awaitable<void> {
    // The flag is set by a destructor, so it turns true only if the cancelled coroutine's frame is
    // really unwound, without any catch in the body.
    struct CleanUp { std::atomic<bool>& flag; ~CleanUp() { flag = true; } } clean{cleaned_up};
    co_await sleep_for(Seconds(30));
    went_on = true;
  }, 0.05), Timeout);
  EXPECT_TRUE(eventually([&] { return cleaned_up.load(); }));
  EXPECT_FALSE(went_on);
}

TEST(RunBle, ATaskCancelledOnTheLoopReachesTheCallerAsCancelled) {
  Loop loop("test-loop");
  std::shared_ptr<Task> victim;
  // Orders the threads: the loop thread assigns victim before fulfilling the promise, so the
  // canceller can't read an empty pointer.
  std::promise<void> spawned;
  std::thread canceller([&, spawn_seen = spawned.get_future()] {
    spawn_seen.wait();
    // Posted, so that cancel() runs on the loop thread and not on the canceller's.
    loop.post([&] { victim->cancel(); });
  });
  EXPECT_THROW(loop.run<void>([&]() -> net::awaitable<void> {
    victim = Task::spawn(co_await net::this_coro::executor, "victim",
                         [](Task&) -> net::awaitable<void> { co_await sleep_for(Seconds(30)); });
    spawned.set_value();
    // join() passes the victim's cancellation on as an exception, whereas wait() in the tests
    // below returns normally.
    co_await victim->join();
  }, 5.0), Cancelled);
  canceller.join();
}

TEST(Task, CleanUpThatAwaitsRunsAfterCancellation) {
  Loop loop("test-loop");
  std::atomic<bool> finished_cleanup{false};
  loop.run<void>([&]() -> net::awaitable<void> {
    auto task = Task::spawn(co_await net::this_coro::executor, "worker", [&](Task&) -> net::awaitable<void> {
      bool cancelled = false;
      try {
        co_await sleep_for(Seconds(30));
      } catch (const Cancelled&) {
        // A catch handler may not contain co_await, so it only notes the cancellation and the
        // awaiting clean-up follows the try block.
        cancelled = true;
      }
      if (cancelled) {
        // Without this reset the coroutine still counts as cancelled, and the next co_await would
        // throw at once instead of sleeping.
        co_await net::this_coro::reset_cancellation_state();
        co_await sleep_for(Seconds(0.001));
        finished_cleanup = true;
        // Ending with Cancelled is what makes the task report cancelled() and no error().
        throw Cancelled();
      }
    });
    // Lets the worker reach its long sleep; cancelled any earlier, its body would not run at all,
    // as the next test shows.
    co_await sleep_for(Seconds(0.001));
    task->cancel();
    co_await task->wait();
    EXPECT_TRUE(task->cancelled());
    EXPECT_FALSE(task->error());
  }, 5.0);
  EXPECT_TRUE(finished_cleanup);
}

TEST(Task, CancelledBeforeItsFirstStepNeverRuns) {
  Loop loop("test-loop");
  bool ran = false;
  loop.run<void>([&]() -> net::awaitable<void> {
    auto task = Task::spawn(co_await net::this_coro::executor, "never",
                            [&](Task&) -> net::awaitable<void> { ran = true; co_return; });
    // Nothing is awaited between spawn and cancel, so the loop has had no turn in which to start
    // the body.
    task->cancel();
    // A double negative: it passes when wait_for returns true, meaning the task ended within the
    // second.
    EXPECT_FALSE(co_await task->wait_for(1s) == false);
    EXPECT_TRUE(task->cancelled());
  }, 5.0);
  EXPECT_FALSE(ran);
}

TEST(Task, WaitForGivesUpWithoutDisturbingTheTask) {
  Loop loop("test-loop");
  loop.run<void>([&]() -> net::awaitable<void> {
    auto task = Task::spawn(co_await net::this_coro::executor, "slow",
                            [](Task&) -> net::awaitable<void> { co_await sleep_for(Seconds(0.05)); });
    // 1 ms against a 50 ms task gives false; the later 2 s wait then sees the same task end by
    // itself, uncancelled.
    EXPECT_FALSE(co_await task->wait_for(1ms));
    EXPECT_FALSE(task->done());
    EXPECT_TRUE(co_await task->wait_for(2s));
    EXPECT_FALSE(task->cancelled());
  }, 5.0);
}

TEST(AsyncLock, WaitersGetTheLockInTheOrderTheyAsked) {
  Loop loop("test-loop");
  std::vector<int> order;
  loop.run<void>([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    AsyncLock lock;
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(Task::spawn(ex, "w", [&, i](Task&) -> net::awaitable<void> {
        auto guard = co_await lock.acquire();
        order.push_back(i);
        // Holding the lock for 2 ms makes the later tasks queue up; otherwise each could find it
        // free and the order would prove nothing.
        co_await sleep_for(Seconds(0.002));
      }));
    }
    // The tasks use the lock by reference, so all of them must end before this coroutine's locals
    // go.
    for (auto& t : tasks) co_await t->wait();
  }, 5.0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncLock, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  Loop loop("test-loop");
  std::vector<std::string> got;
  loop.run<void>([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    AsyncLock lock;
    auto holder = Task::spawn(ex, "holder", [&](Task&) -> net::awaitable<void> {
      auto guard = co_await lock.acquire();
      got.push_back("holder");
      co_await sleep_for(Seconds(0.02));
    });
    auto quitter = Task::spawn(ex, "quitter", [&](Task&) -> net::awaitable<void> {
      auto guard = co_await lock.acquire();
      got.push_back("quitter");
    });
    auto patient = Task::spawn(ex, "patient", [&](Task&) -> net::awaitable<void> {
      auto guard = co_await lock.acquire();
      got.push_back("patient");
    });
    // 5 ms into the holder's 20 ms, both other tasks have asked for the lock and are queued.
    co_await sleep_for(Seconds(0.005));
    EXPECT_EQ(lock.waiting(), 2u);
    quitter->cancel();
    co_await quitter->wait();
    EXPECT_TRUE(quitter->cancelled());
    EXPECT_EQ(lock.waiting(), 1u);
    co_await patient->wait();
    // The patient's guard is destroyed as its body ends, so the lock is already free when the wait
    // returns.
    EXPECT_FALSE(lock.locked());
  }, 5.0);
  EXPECT_EQ(got, (std::vector<std::string>{"holder", "patient"}));
}

TEST(TimeScale, ShrinksEveryWaitOfTheLoop) {
  Loop loop("test-loop");
  set_time_scale(0.001);
  const auto start = std::chrono::steady_clock::now();
  loop.run<void>([]() -> net::awaitable<void> { co_await sleep_for(Seconds(30)); }, 5.0);
  // Put back before the assertion, so a failure here can't leave later tests on the short scale.
  set_time_scale(1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(TimeScale, TheLoopClockCountsWhatTheWaitsCountAndNeverJumps) {
  Loop loop("test-loop");
  set_time_scale(0.001);
  const double before = loop_time();
  loop.run<void>([]() -> net::awaitable<void> { co_await sleep_for(Seconds(30)); }, 5.0);
  const double waited = loop_time() - before;
  // Loop time counts unscaled seconds: the 30 s sleep takes about 30 ms of real time but must
  // still add at least 30.
  EXPECT_GE(waited, 30.0);
  // At a thousandth, a second of a slow machine is a thousand of these.
  EXPECT_LT(waited, 1030.0);

  // A change of the scale bends it: no jump (a clock read as monotonic time
  // over the new scale would leap by days), and never backwards.
  const double just_before = loop_time();
  set_time_scale(1.0);
  const double just_after = loop_time();
  EXPECT_GE(just_after, just_before);
  // Leaves room for the time between the two reads: at a scale of 0.001, 100 loop seconds are a
  // tenth of a real second.
  EXPECT_LT(just_after - just_before, 100.0);
}

}  // namespace
