// Settling awaited work: a failure of its own, and an end that the task's
// cancellation caused, whatever the work threw on its way out.
#include "core/runtime/settle.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/event.h"
#include "core/runtime/loop.h"

namespace tavrin::testing {
namespace {

using namespace tavrin::runtime;

net::awaitable<int> answer() { co_return 42; }
net::awaitable<void> refuse() {
  co_await sleep_for(Seconds(0.001));
  throw std::runtime_error("refused");
}

// Waits until cancelled, then fails with a message of its own, as a driver
// whose clean-up fails does.
net::awaitable<void> fail_when_cancelled(std::shared_ptr<Event> waiting) {
  // Set before the sleep, so the test knows the work has begun and that a cancellation will reach
  // it.
  waiting->set();
  try {
    co_await sleep_for(Seconds(30));
  } catch (...) {
  }
  // The handler above has swallowed the cancellation, so this unrelated error is all that settle
  // gets to see.
  throw std::runtime_error("link closed");
}

net::awaitable<void> wait_for_ever(std::shared_ptr<Event> waiting) {
  waiting->set();
  co_await sleep_for(Seconds(30));
}

// The text can be reached only by rethrowing. The pointer must not be null, which is why the
// caller asks failed() first.
std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Settle, AnswersSuccessAndAFailureOfTheWorksOwn) {
  Loop loop("test-loop");
  loop.run<void>([]() -> net::awaitable<void> {
    int result = 0;
    // The value comes back through the reference, while the returned object tells only how the
    // work ended.
    const auto done = co_await settle(answer(), result);
    EXPECT_FALSE(done.failed());
    EXPECT_EQ(result, 42);

    const auto refused = co_await settle(refuse());
    EXPECT_TRUE(refused.failed());
    EXPECT_FALSE(refused.stopped);
    EXPECT_EQ(refused.failed() ? message_of(refused.failure) : "", "refused");
  }, 5.0);
}

// One way for cancelled work to end: by the cancellation itself, or by an error thrown in its
// place.
struct StopCase {
  const char* label;
  net::awaitable<void> (*work)(std::shared_ptr<Event>);
};

class SettleStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(SettleStop, AnyFailureWhileTheTaskIsCancelledIsAStop) {
  Loop loop("test-loop");
  const auto work = GetParam().work;
  loop.run<void>([work]() -> net::awaitable<void> {
    auto waiting = std::make_shared<Event>();
    auto seen = std::make_shared<Settled>();
    // Starts as true, so the check for false below passes only if the task really ran and read its
    // state before the cancel.
    auto was_asked = std::make_shared<bool>(true);
    auto task = Task::spawn(co_await net::this_coro::executor, "worker",
                            [waiting, seen, was_asked, work](Task&) -> net::awaitable<void> {
                              *was_asked = stop_requested(co_await net::this_coro::cancellation_state);
                              *seen = co_await settle(work(waiting));
                            });
    // Cancelling before the work has begun would keep the task's body from running, and seen would
    // never be filled in.
    co_await waiting->wait();
    task->cancel();
    co_await task->wait();
    EXPECT_FALSE(*was_asked);
    EXPECT_TRUE(seen->failed());
    EXPECT_TRUE(seen->stopped);
  }, 5.0);
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettleStop,
                         ::testing::Values(StopCase{"Cancellation", &wait_for_ever},
                                           StopCase{"FailureOnTheWayOut", &fail_when_cancelled}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Settle, NeverBegunIsAStop) {
  const auto settled = Settled::never_begun();
  EXPECT_TRUE(settled.failed());
  EXPECT_TRUE(settled.stopped);
}

}  // namespace
}  // namespace tavrin::testing
