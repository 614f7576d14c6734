/*
 * Checks that LogQueue hands records to its sink on another thread, in order, without making the
 * caller wait. HeldSink stands in for a blocked target: hold() comes before the first record,
 * wait_until_stuck() confirms that a write is waiting, and release() lets it continue.
 */
#include "core/log_queue.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace {

using tavrin::logging::LogQueue;
using namespace std::chrono_literals;

// Keeps each record's text; while held, a write waits for release(), like a
// pipe nobody reads.
class HeldSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Works once per sink, as a promise gives out its future a single time.
  void hold() { released_ = held_.get_future().share(); }
  // Returns once a write waits.
  void wait_until_stuck() { stuck_.get_future().wait(); }
  void release() { held_.set_value(); }
  // The base class holds this mutex during a write, so calling this while a write is stuck would
  // block until release().
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  int flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override {
    // Without hold() the future is not valid and the record is stored at once. After release() it
    // is ready, so stuck_ is set a single time; a second set_value would throw.
    if (released_.valid() && released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      stuck_.set_value();
      released_.wait();
    }
    texts_.emplace_back(record.payload.begin(), record.payload.end());
  }
  void flush_() override { ++flushes_; }

 private:
  std::promise<void> held_;
  std::promise<void> stuck_;
  std::shared_future<void> released_;
  std::vector<std::string> texts_;
  int flushes_ = 0;
};

void log(LogQueue& queue, const std::string& text) {
  // The log_msg merely refers to the text, so the queue needs its own copy for records written
  // after the caller's string is gone.
  queue.log(spdlog::details::log_msg("test", spdlog::level::err, text));
}

TEST(LogQueue, WritesEveryRecordInOrderByTheTimeFlushReturns) {
  auto sink = std::make_shared<HeldSink>();
  LogQueue queue(sink);
  std::vector<std::string> logged;
  for (int i = 0; i < 1000; ++i) {
    logged.push_back("record " + std::to_string(i));
    log(queue, logged.back());
  }
  queue.flush();
  EXPECT_EQ(sink->texts(), logged);
  EXPECT_GE(sink->flushes(), 1);
}

TEST(LogQueue, ALoggerNeverWaitsForAStuckTargetAndLearnsWhatWasDropped) {
  auto sink = std::make_shared<HeldSink>();
  sink->hold();
  LogQueue queue(sink, 3);
  log(queue, "taken by the writer, which then waits");
  // The first record must have left the queue, or it would take one of the three places counted
  // below.
  sink->wait_until_stuck();

  // Each of these returns at once although nothing can be written.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) log(queue, "queued " + std::to_string(i));
  });
  ASSERT_EQ(logging.wait_for(5s), std::future_status::ready);

  sink->release();
  queue.flush();
  // Of the ten records three fit and 10 - 3 = 7 are dropped, which the queue reports in a record
  // of its own.
  EXPECT_THAT(sink->texts(),
              ::testing::ElementsAre("taken by the writer, which then waits", "queued 0", "queued 1", "queued 2",
                                     "7 log records were dropped: the log could not be written as fast as they came"));
}

TEST(LogQueue, FlushGivesUpOnATargetThatTakesNothing) {
  auto sink = std::make_shared<HeldSink>();
  sink->hold();
  LogQueue queue(sink);
  log(queue, "never written while held");
  sink->wait_until_stuck();

  auto flushing = std::async(std::launch::async, [&] { queue.flush(); });
  EXPECT_EQ(flushing.wait_for(LogQueue::FLUSH_LIMIT + 5s), std::future_status::ready);
  // The writer still waits in the sink and has to be let go before the queue is destroyed.
  sink->release();
}

}  // namespace
