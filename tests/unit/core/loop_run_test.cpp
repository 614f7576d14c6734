// Calls into the loop from other threads: the awaitable form on an executor
// of its own, the blocking form, and what both promise about the caller's
// references once their time is up.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event.h"
#include "core/runtime/loop.h"
#include "support/eventually.h"

using namespace tavrin;
using namespace tavrin::runtime;
using namespace std::chrono_literals;
using tavrin::testing::eventually;

namespace {

// An executor on a thread of its own, as one of the server's I/O threads is.
class IoThread {
 public:
  IoThread() : thread_([this] { context_.run(); }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    work_.reset();
    thread_.join();
  }

  std::thread::id id() const { return thread_.get_id(); }

  // Runs the coroutine `fn()` on a strand of the thread; `cancel`, when
  // given, is bound to it (emit it with cancel_on_strand).
  template <class F>
  auto spawn(F fn, net::cancellation_signal* cancel = nullptr) {
    using T = typename std::invoke_result_t<F>::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto done = [promise](std::exception_ptr error, T value) {
      if (error) promise->set_exception(error);
      else promise->set_value(std::move(value));
    };
    if (cancel) net::co_spawn(strand_, std::move(fn), net::bind_cancellation_slot(cancel->slot(), std::move(done)));
    else net::co_spawn(strand_, std::move(fn), std::move(done));
    return future;
  }

  void cancel_on_strand(net::cancellation_signal& cancel) {
    net::post(strand_, [&cancel] { cancel.emit(net::cancellation_type::terminal); });
  }

 private:
  net::io_context context_{1};
  net::strand<net::io_context::executor_type> strand_ = net::make_strand(context_);
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
};

// A task body that runs until it is cancelled, and whose clean-up, after a
// pause of its own, writes through the reference it was lent: the write a
// caller that returned too early would no longer be there for.
net::awaitable<int> unwinds_slowly(bool& unwound, std::atomic<bool>& started) {
  started = true;
  try {
    co_await sleep_for(Seconds(3600));
  } catch (const Cancelled&) {
  }
  co_await net::this_coro::reset_cancellation_state();
  co_await sleep_for(Seconds(0.05));
  unwound = true;
  throw Cancelled();
}

struct OutcomeCase {
  const char* name;
  std::function<net::awaitable<int>()> op;
  std::string outcome;
};

TEST(AsyncRun, HandsTheOutcomeBackToTheAwaitersOwnThread) {
  Loop loop("test-loop");
  IoThread io;
  const OutcomeCase cases[] = {
      {"value", []() -> net::awaitable<int> {
         co_await sleep_for(Seconds(0.001));
         co_return 42;
       }, "42"},
      {"failure", []() -> net::awaitable<int> {
         co_await sleep_for(Seconds(0.001));
         throw std::runtime_error("radio says no");
       }, "radio says no"},
      {"cancelled_on_the_loop", []() -> net::awaitable<int> {
         co_await sleep_for(Seconds(0.001));
         throw Cancelled();
       }, "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran_on_loop{false};
    std::atomic<bool> resumed_on_io{false};
    auto outcome = io.spawn([&]() -> net::awaitable<std::string> {
      std::string text;
      try {
        const int value = co_await loop.async_run<int>([&] {
          ran_on_loop = loop.on_loop_thread();
          return c.op();
        }, 5.0);
        text = std::to_string(value);
      } catch (const Cancelled&) {
        text = "Cancelled";
      } catch (const std::exception& e) {
        text = e.what();
      }
      resumed_on_io = std::this_thread::get_id() == io.id();
      co_return text;
    });
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_TRUE(ran_on_loop);
    EXPECT_TRUE(resumed_on_io);
  }
}

// The task's clean-up writes to a local of the caller. Had the call returned
// on its deadline, as it once did, that write would come 50 ms later, into a
// stack frame or coroutine frame that is gone (AddressSanitizer reports it),
// and the flag would still be false here.
TEST(AsyncRun, TimeUpReturnsOnlyOnceTheCancelledTaskHasUnwound) {
  Loop loop("test-loop");
  {
    SCOPED_TRACE("awaited");
    IoThread io;
    auto unwound_before_return = io.spawn([&]() -> net::awaitable<bool> {
      bool unwound = false;
      std::atomic<bool> started{false};
      try {
        co_await loop.async_run<int>([&] { return unwinds_slowly(unwound, started); }, 0.05);
      } catch (const Timeout&) {
        co_return unwound;
      }
      co_return false;
    });
    EXPECT_TRUE(unwound_before_return.get());
  }
  {
    SCOPED_TRACE("blocking");
    bool unwound = false;
    std::atomic<bool> started{false};
    EXPECT_THROW(loop.run<int>([&] { return unwinds_slowly(unwound, started); }, 0.05), Timeout);
    EXPECT_TRUE(unwound);
  }
}

TEST(AsyncRun, WaitsForTheUnwindingOnlySoLong) {
  Loop loop("test-loop");
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(loop.run<void>(
                   [finished]() -> net::awaitable<void> {
                     try {
                       co_await sleep_for(Seconds(3600));
                     } catch (const Cancelled&) {
                     }
                     co_await net::this_coro::reset_cancellation_state();
                     co_await sleep_for(Seconds(3600));
                     *finished = true;
                   },
                   0.05, "stubborn", 0.1),
               Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(*finished);
}

TEST(AsyncRun, CancellingTheAwaiterCancelsTheTaskAndWaitsForItToUnwind) {
  Loop loop("test-loop");
  IoThread io;
  net::cancellation_signal cancel;
  std::atomic<bool> started{false};
  auto outcome = io.spawn(
      [&]() -> net::awaitable<std::string> {
        bool unwound = false;
        try {
          co_await loop.async_run<int>([&] { return unwinds_slowly(unwound, started); }, 3600.0);
        } catch (const Cancelled&) {
          co_return unwound ? "cancelled after unwinding" : "cancelled before unwinding";
        }
        co_return "not cancelled";
      },
      &cancel);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  io.cancel_on_strand(cancel);
  EXPECT_EQ(outcome.get(), "cancelled after unwinding");
}

// Many calls from several threads of both kinds, with deadlines so close to
// the tasks' own length that finishing and timing out race: whichever wins,
// the task never touches the caller's local once the call has returned.
TEST(AsyncRun, NoTaskTouchesItsCallerAfterTheCallReturns) {
  Loop loop("test-loop");
  constexpr int CALLS = 60;
  const auto call_once = [&loop](int i) -> net::awaitable<bool> {
    int touches = 0;
    struct Touch {
      int& touches;
      ~Touch() { ++touches; }
    };
    try {
      co_await loop.async_run<void>([&touches, i]() -> net::awaitable<void> {
        Touch last{touches};
        ++touches;
        co_await sleep_for(Seconds(0.0005 * (i % 5)));
      }, 0.001);
    } catch (const Timeout&) {
    }
    // Never begun (cancelled before its first step), or begun and ended.
    co_return touches == 0 || touches == 2;
  };

  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<std::future<bool>> awaited;
  for (int t = 0; t < 2; ++t) {
    io.push_back(std::make_unique<IoThread>());
    for (int i = 0; i < CALLS; ++i) awaited.push_back(io.back()->spawn([&call_once, i] { return call_once(i); }));
  }
  std::vector<std::future<bool>> blocked;
  for (int t = 0; t < 2; ++t)
    blocked.push_back(std::async(std::launch::async, [&] {
      bool clean = true;
      for (int i = 0; i < CALLS; ++i) clean = block_on(call_once(i)) && clean;
      return clean;
    }));
  for (auto& result : awaited) EXPECT_TRUE(result.get());
  for (auto& result : blocked) EXPECT_TRUE(result.get());
}

#ifdef TAVRIN_LOOP_CHECKS
TEST(LoopThreadChecks, StopALoopOnlyEntryPointCalledElsewhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Event().set(), "runs on the loop thread only");
  EXPECT_DEATH(
      {
        Loop loop("test-loop");
        loop.post([&loop] { loop.run<void>([]() -> net::awaitable<void> { co_return; }, 1.0); });
        std::this_thread::sleep_for(10s);
      },
      "must not be called on the loop thread");
}
#endif

}  // namespace
