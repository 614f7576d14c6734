/*
 * Works out what power ErgControl commands as targets, cadence samples and time go by. The tests
 * pass in every time themselves: configure() and set_target() come first, then observe_cadence()
 * and tick() move the guard on, and commanded() and guard() are read back. The ramp tests leave
 * the cadence out and look at the path from one target to the next. The guard tests feed low
 * cadence until the power drops to a floor, then follow how it climbs back to the target.
 */
#include "ride/erg_control.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

// With these defaults, cadence under 40 rpm held for 2 s drops the power to 50 W, and the way back
// takes 5 s. A threshold of 0 turns the guard off, which the guard_off case and
// TurnedOffGivesTheTargetBack rely on.
RideSettings guarded(double min_rpm = 40, double hold_s = 2, double floor_w = 50, double resume_s = 5) {
  RideSettings settings;
  settings.erg_min_cadence_rpm = min_rpm;
  settings.erg_guard_hold_s = hold_s;
  settings.erg_guard_floor_w = floor_w;
  settings.erg_resume_ramp_s = resume_s;
  return settings;
}

TEST(ErgRamp, FollowsTheStraightLineInWholeWattsAndEndsExactlyOnTheTarget) {
  ErgControl erg;
  erg.configure(RideSettings{}, std::nullopt);
  erg.set_target(150, 10, 100.0);
  EXPECT_EQ(erg.commanded(100.0), 150);  // the first target is a step
  erg.set_target(300, 10, 100.0);
  for (double t = 0; t <= 10; t += 0.25) {
    // 150 W over 10 s is 15 W a second. At t = 0.25 the line stands at 153.75 W, so only a command
    // rounded to the nearest watt, 154, stays within the half watt allowed.
    const double line = 150 + 15 * t;
    EXPECT_LE(std::fabs(*erg.commanded(100.0 + t) - line), 0.5) << t;
  }
  EXPECT_EQ(erg.commanded(110.0), 300);
  EXPECT_EQ(erg.commanded(500.0), 300);
  EXPECT_FALSE(erg.moving(110.0));
  // The ramp counts as moving up to its end but not at the end itself.
  EXPECT_TRUE(erg.moving(109.9));
}

TEST(ErgRamp, ANewTargetMidRampStartsFromWhereTheRampIs) {
  ErgControl erg;
  erg.configure(RideSettings{}, std::nullopt);
  erg.set_target(100, 0, 0.0);
  erg.set_target(300, 10, 0.0);
  ASSERT_EQ(erg.commanded(5.0), 200);
  // The new ramp starts at the 200 W commanded now, not at the old target of 300, so the power
  // never jumps. It falls 80 W in 4 s, which makes 160 W after 2 s.
  erg.set_target(120, 4, 5.0);
  EXPECT_EQ(erg.commanded(5.0), 200);
  EXPECT_EQ(erg.commanded(7.0), 160);
  EXPECT_EQ(erg.commanded(9.0), 120);
  // Without a ramp a target is a step, as it always was.
  erg.set_target(250, 0, 9.5);
  EXPECT_EQ(erg.commanded(9.5), 250);
}

struct GuardCase {
  const char* name;
  RideSettings settings;
  std::vector<std::pair<double, std::optional<double>>> cadence;  // (time, rpm)
  // The time of the one tick, and of the reading after it. The samples come before it.
  double at;
  GuardState state;
  int commanded;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, TurnsCadenceIntoCommandedPower) {
  const auto& c = GetParam();
  ErgControl erg;
  erg.configure(c.settings, std::nullopt);
  erg.set_target(250, 0, 0.0);
  // Samples move the guard on as well as ticks do: where the cadence recovers at 4 s, the release
  // has to have happened by then, though the only tick comes later.
  for (const auto& [t, rpm] : c.cadence) erg.observe_cadence(rpm, t);
  erg.tick(c.at);
  EXPECT_EQ(erg.guard(), c.state);
  EXPECT_EQ(erg.commanded(c.at), c.commanded);
}

// The hold is counted from the first low sample: low at 1 s is still holding at 2.9 s and released
// at 3.0 s. A resume from 4 s has run 2.5 of its 5 s at 6.5 s, so half of the 200 W between floor
// and target is back. Going low at 5 s does not stop that climb while the hold runs: at 6.9 s it
// stands at 50 + 116 = 166 W. A floor of 400 W is capped at the 250 W target.
INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{"steady", guarded(), {{0, 90}, {1, 85}}, 3, GuardState::off, 250},
        GuardCase{"low_not_yet_held", guarded(), {{0, 90}, {1, 20}}, 2.9, GuardState::holding, 250},
        GuardCase{"low_held", guarded(), {{0, 90}, {1, 20}}, 3.0, GuardState::released, 50},
        GuardCase{"dip_recovered_in_hold", guarded(), {{1, 20}, {2, 60}}, 5, GuardState::off, 250},
        GuardCase{"no_cadence_is_not_low", guarded(), {{0, std::nullopt}, {1, std::nullopt}}, 9, GuardState::off, 250},
        GuardCase{"guard_off", guarded(0), {{0, 5}, {1, 5}}, 9, GuardState::off, 250},
        // Back above the threshold but not by 10 rpm: still released.
        GuardCase{"not_recovered", guarded(), {{1, 20}, {3, 20}, {4, 45}}, 5, GuardState::released, 50},
        GuardCase{"resuming", guarded(), {{1, 20}, {3, 20}, {4, 90}}, 6.5, GuardState::resuming, 50 + 200 / 2},
        GuardCase{"resumed", guarded(), {{1, 20}, {3, 20}, {4, 90}}, 9, GuardState::off, 250},
        GuardCase{"low_again_in_resume", guarded(), {{1, 20}, {3, 20}, {4, 90}, {5, 10}}, 6.9, GuardState::holding,
                  50 + static_cast<int>(200 * 2.9 / 5 + 0.5)},
        GuardCase{"floor_above_target", guarded(40, 2, 400), {{1, 20}}, 3, GuardState::released, 250}),
    [](const auto& info) { return info.param.name; });

TEST(Guard, NeverCommandsAboveTheTargetAndTakesTheTrainersMinimumAsFloor) {
  ErgControl erg;
  // The trainer's minimum of 80 W takes the place of the lower 50 W floor in the settings.
  erg.configure(guarded(), 80.0);
  erg.set_target(200, 0, 0.0);
  std::vector<int> commanded;
  for (int i = 0; i <= 80; ++i) {
    const double t = i * 0.25;
    erg.observe_cadence(t < 5 ? 20.0 : 95.0, t);
    erg.tick(t);
    commanded.push_back(*erg.commanded(t));
  }
  for (int watts : commanded) EXPECT_LE(watts, 200);
  // Four steps a second, so index 4 * 3 is the command at 3 s.
  EXPECT_EQ(commanded[4 * 3], 80);  // released at 2 s, the trainer's 80 W floor
  EXPECT_EQ(commanded.back(), 200);
}

// What the rider does once the guard has released the trainer to its floor,
// and what is commanded after each step.
struct ReleasedStep {
  // Carries its own times for whatever it calls. The `at` below is only when the command is read.
  std::function<void(ErgControl&)> act;
  double at;
  // Left empty where the step does not check the guard's state.
  std::optional<GuardState> state;
  int commanded;
};

struct ReleasedCase {
  const char* name;
  std::vector<ReleasedStep> steps;
};

class Released : public ::testing::TestWithParam<ReleasedCase> {};

TEST_P(Released, TheGuardAnswersWhatTheRiderDoes) {
  ErgControl erg;
  erg.configure(guarded(), std::nullopt);
  erg.set_target(250, 0, 0.0);
  erg.observe_cadence(20, 0);
  // Low since 0 s, so the 2 s hold is just over. Every case starts from this release.
  erg.tick(2);
  ASSERT_EQ(erg.guard(), GuardState::released);
  ASSERT_EQ(erg.commanded(2), 50);
  for (const auto& step : GetParam().steps) {
    step.act(erg);
    SCOPED_TRACE("at " + std::to_string(step.at));
    if (step.state) {
      EXPECT_EQ(erg.guard(), *step.state);
    }
    EXPECT_EQ(erg.commanded(step.at), step.commanded);
  }
}

// Letting go by a reconnect or by turning the guard off is immediate: 250 W is back with no tick
// and no resume ramp.
INSTANTIATE_TEST_SUITE_P(
    Cases, Released,
    ::testing::Values(
        // A new target waits for the resume.
        ReleasedCase{"ATargetSetWaitsForTheResume",
                     {{[](ErgControl& erg) { erg.set_target(300, 0, 3); }, 3, std::nullopt, 50},
                      {[](ErgControl& erg) {
                         // The resume runs from 4 s to 9 s and ends on the 300 W set during the
                         // release, not on the 250 W from before it.
                         erg.observe_cadence(95, 4);
                         erg.tick(9);
                       },
                       9, std::nullopt, 300}}},
        // A reconnect lets go: the target stands again.
        ReleasedCase{"AReconnectLetsGo", {{[](ErgControl& erg) { erg.reconnected(3); }, 3, GuardState::off, 250}}},
        ReleasedCase{"TurnedOffGivesTheTargetBack",
                     {{[](ErgControl& erg) { erg.configure(guarded(0), std::nullopt); }, 2, GuardState::off, 250}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::ride
