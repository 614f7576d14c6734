#include "ride/power_match.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

// A trainer whose own reading is `reads_high` times what it delivers, and a
// meter that measures what it delivers, both heard once a second; the ride
// ticks four times a second, as the ride layer does.
struct Bench {
  PowerMatch match;
  double reads_high = 1.0;
  int target = 200;
  double now = 0;
  bool meter_on = true;
  struct Step {
    double at;
    MatchState state;
    double correction;
    int target;
  };
  std::vector<Step> steps;

  explicit Bench(double high, PowerMatchSettings settings = {}) : reads_high(high) { match.configure(settings); }

  int commanded() const { return static_cast<int>(std::lround(target + match.correction_w())); }

  void start(std::optional<double> learned = std::nullopt) {
    hear(now);
    match.begin(learned, now);
  }

  void hear(double at) {
    const double delivered = commanded() / reads_high;
    if (meter_on) match.meter_sample(delivered, at);
    match.trainer_sample(commanded(), at);
  }

  void run(double seconds) {
    const double end = now + seconds;
    while (now < end - 1e-9) {
      now += 0.25;
      if (std::fmod(now, 1.0) < 1e-9) hear(now);
      match.tick(target, now);
      steps.push_back({now, match.state(), match.correction_w(), target});
    }
  }

  double meter_reads() const { return commanded() / reads_high; }
};

struct ConvergeCase {
  const char* name;
  double reads_high;
  int target;
  PowerMatchSettings settings;
  double correction;  // where it ends
};

class PowerMatchConverges : public ::testing::TestWithParam<ConvergeCase> {};

TEST_P(PowerMatchConverges, OnTheMeterWithinTheBoundsAndNeverFasterThanAStep) {
  const auto& c = GetParam();
  Bench bench(c.reads_high, c.settings);
  bench.target = c.target;
  bench.start();
  bench.run(90);
  EXPECT_EQ(bench.match.state(), MatchState::matching);
  EXPECT_NEAR(bench.match.correction_w(), c.correction, 1.0);
  const double limit = c.settings.limit_pct / 100.0 * c.target;
  double before = 0;
  for (const auto& step : bench.steps) {
    EXPECT_LE(std::fabs(step.correction - before), c.settings.step_w + 1e-9) << step.at;
    EXPECT_LE(std::fabs(step.correction), limit + 1e-9) << step.at;
    before = step.correction;
  }
  // Held through the settle time at the start.
  for (const auto& step : bench.steps) {
    if (step.at < c.settings.settle_s) {
      EXPECT_EQ(step.correction, 0) << step.at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerMatchConverges,
    ::testing::Values(
        // Reading 7 % high: the trainer is sent 7 % more, and the meter reads the target.
        ConvergeCase{"reads_high", 1.07, 200, {}, 14.0},
        ConvergeCase{"reads_low", 0.95, 300, {}, -15.0},
        ConvergeCase{"true", 1.0, 250, {}, 0.0},
        ConvergeCase{"small_steps", 1.07, 200, {10, 2, 15, 3}, 14.0},
        // 20 % off is past the 15 % it may correct: it stops at the bound.
        ConvergeCase{"past_the_bound", 1.2, 200, {}, 30.0},
        ConvergeCase{"tight_bound", 1.07, 200, {10, 10, 5, 3}, 10.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PowerMatch, TheMeterReadsTheTargetOnceMatched) {
  Bench bench(1.07);
  bench.start();
  bench.run(40);
  EXPECT_NEAR(bench.meter_reads(), 200, 2.0);
  EXPECT_NEAR(*bench.match.bias_w(), 14.0, 1.0);
  EXPECT_TRUE(bench.match.bias_settled());
}

TEST(PowerMatch, IsHeldForTheSettleTimeAfterEachChangeOfTheCommandedPower) {
  Bench bench(1.07);
  bench.start();
  bench.run(40);
  const double matched = bench.match.correction_w();
  // A ramp: the commanded power changes every tick, and the correction
  // stays put all along and for the settle time after.
  for (int i = 0; i < 20; ++i) {
    bench.target += 5;
    bench.run(0.25);
    EXPECT_EQ(bench.match.state(), MatchState::settling);
    EXPECT_EQ(bench.match.correction_w(), matched);
  }
  bench.run(2.75);
  EXPECT_EQ(bench.match.state(), MatchState::settling);
  EXPECT_EQ(bench.match.correction_w(), matched);
  bench.run(0.25);
  EXPECT_EQ(bench.match.state(), MatchState::matching);
  // And then it finds the bias of the new power: 7 % of 300 W.
  bench.run(60);
  EXPECT_NEAR(bench.match.correction_w(), 21.0, 1.0);
  EXPECT_NEAR(bench.meter_reads(), 300, 2.0);
}

TEST(PowerMatch, ALowerTargetTakesTheCorrectionInsideItsBoundAtOnce) {
  Bench bench(1.2);
  bench.start();
  bench.run(60);
  ASSERT_NEAR(bench.match.correction_w(), 30.0, 1e-9);
  bench.target = 100;
  bench.run(0.25);
  EXPECT_NEAR(bench.match.correction_w(), 15.0, 1e-9);
}

TEST(PowerMatch, IsSuspendedThreeSecondsIntoASilenceOfTheMeterAndComesBackStepByStep) {
  Bench bench(1.07);
  bench.start();
  bench.run(40);
  ASSERT_NEAR(bench.match.correction_w(), 14.0, 1.0);
  bench.meter_on = false;
  const double last_heard = bench.now;  // run() ends on a whole second, heard
  bench.run(2.75);
  EXPECT_EQ(bench.match.state(), MatchState::matching);
  bench.run(0.25);
  EXPECT_EQ(bench.now - last_heard, METER_SILENT_S);
  EXPECT_EQ(bench.match.state(), MatchState::suspended);
  EXPECT_EQ(bench.match.suspended_by(), SuspendReason::meter_silent);
  EXPECT_EQ(bench.match.correction_w(), 0);
  EXPECT_EQ(bench.commanded(), 200);
  bench.run(10);
  EXPECT_EQ(bench.match.correction_w(), 0);

  bench.meter_on = true;
  bench.steps.clear();
  bench.run(20);
  EXPECT_EQ(bench.match.state(), MatchState::matching);
  EXPECT_FALSE(bench.match.suspended_by());
  EXPECT_NEAR(bench.match.correction_w(), 14.0, 1.0);
  double before = 0;
  for (const auto& step : bench.steps) {
    EXPECT_LE(std::fabs(step.correction - before), 10.0) << step.at;
    // Nothing before the meter has been back for the settle time.
    if (step.at < bench.steps.front().at + 2.75) {
      EXPECT_EQ(step.correction, 0) << step.at;
    }
    before = step.correction;
  }
}

TEST(PowerMatch, AMeterThatLeavesSuspendsAtOnce) {
  Bench bench(1.07);
  bench.start();
  bench.run(30);
  bench.match.meter_left(bench.now);
  EXPECT_EQ(bench.match.state(), MatchState::suspended);
  EXPECT_EQ(bench.match.suspended_by(), SuspendReason::meter_left);
  EXPECT_EQ(bench.match.correction_w(), 0);
}

struct LearnedCase {
  const char* name;
  std::optional<double> learned;
  bool meter_heard;
  double start;  // the correction right at the start
};

class PowerMatchStart : public ::testing::TestWithParam<LearnedCase> {};

TEST_P(PowerMatchStart, FromTheLearnedBias) {
  const auto& c = GetParam();
  Bench bench(1.07);
  bench.meter_on = c.meter_heard;
  bench.start(c.learned);
  bench.run(0.25);
  EXPECT_EQ(bench.match.correction_w(), c.start);
  EXPECT_EQ(bench.match.state(), c.meter_heard ? MatchState::settling : MatchState::suspended);
  if (c.learned) {
    EXPECT_EQ(bench.match.bias_w(), c.learned);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerMatchStart,
                         ::testing::Values(LearnedCase{"learned", 14.0, true, 14.0},
                                           LearnedCase{"nothing_learned", std::nullopt, true, 0.0},
                                           // Never more than the bound of the power commanded.
                                           LearnedCase{"learned_past_the_bound", 80.0, true, 30.0},
                                           // No meter yet: nothing is matched.
                                           LearnedCase{"no_meter", 14.0, false, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PowerMatch, ALearnedStartNeedsNoStepsToTheMeter) {
  Bench bench(1.07);
  bench.start(14.0);
  bench.run(30);
  for (const auto& step : bench.steps) EXPECT_NEAR(step.correction, 14.0, 1.0) << step.at;
}

TEST(PowerMatch, OffSendsNoCorrectionAndKeepsTheBiasForTheNextStart) {
  Bench bench(1.07);
  bench.start();
  bench.run(40);
  bench.match.end();
  EXPECT_EQ(bench.match.state(), MatchState::off);
  EXPECT_EQ(bench.match.correction_w(), 0);
  bench.run(5);
  EXPECT_EQ(bench.match.correction_w(), 0);
  bench.start();
  EXPECT_NEAR(bench.match.correction_w(), 14.0, 1.0);
}

}  // namespace
}  // namespace tavrin::ride
