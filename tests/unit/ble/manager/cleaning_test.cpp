// The cleaning rules, sample by sample: what a rider sees for what a device
// sent, and what each record says was done to it.
#include "ble/manager/cleaning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::ble::manager::cleaning {
namespace {

using Fixes = std::vector<Correction>;

// One trainer sample as sent, and what comes out.
struct TrainerStep {
  std::int64_t ts;
  std::optional<std::int64_t> power;
  std::optional<double> cadence;
  std::optional<std::int64_t> clean_power;
  std::optional<double> clean_cadence;
  Fixes fixes;
};

struct TrainerCase {
  std::string name;
  double max_power_w;
  std::vector<TrainerStep> steps;
};

void PrintTo(const TrainerCase& c, std::ostream* os) { *os << c.name; }

class TrainerCleaning : public ::testing::TestWithParam<TrainerCase> {};

TEST_P(TrainerCleaning, GivesTheRiderTrustedValuesAndSaysWhatItChanged) {
  const auto& c = GetParam();
  TrainerState state;
  for (const auto& step : c.steps) {
    TrainerMeasurements sent;
    sent.ts = step.ts;
    sent.power = step.power;
    sent.cadence = step.cadence;
    sent.speed = 30.0;
    const auto cleaned = clean(state, sent, c.max_power_w);
    SCOPED_TRACE("at ts " + std::to_string(step.ts));
    EXPECT_EQ(cleaned.power, step.clean_power);
    EXPECT_EQ(cleaned.cadence, step.clean_cadence);
    EXPECT_EQ(cleaned.quality.corrections, step.fixes);
    // Only the cleaned values change.
    EXPECT_EQ(cleaned.ts, sent.ts);
    EXPECT_EQ(cleaned.speed, sent.speed);
  }
}

constexpr auto P = Signal::power;
constexpr auto C = Signal::cadence;

INSTANTIATE_TEST_SUITE_P(
    Rules, TrainerCleaning,
    ::testing::Values(
        TrainerCase{"SteadyRidingPassesAsSent", 2000,
                    {{0, 200, 90, 200, 90, {}}, {250, 210, 91, 210, 91, {}}, {500, 2000, 200, 2000, 200, {}}}},
        // Past the trainer's range and past 200 rpm: the value before stands in.
        TrainerCase{"SpikesHoldThePreviousValue", 2000,
                    {{0, 200, 90, 200, 90, {}},
                     {250, 2001, 90, 200, 90, {{Fix::spike, P, 2001}}},
                     {500, 205, 201, 205, 90, {{Fix::spike, C, 201}}},
                     {750, 2500, 250, 205, 90, {{Fix::spike, C, 250}, {Fix::spike, P, 2500}}},
                     {1000, 210, 92, 210, 92, {}}}},
        // Nothing before the first spike: nothing stands in.
        TrainerCase{"ASpikeFirstIsNoValue", 3000,
                    {{0, 3001, 250, std::nullopt, std::nullopt, {{Fix::spike, C, 250}, {Fix::spike, P, 3001}}}}},
        TrainerCase{"AFalseZeroIsHeldOneSample", 2000,
                    {{0, 200, 90, 200, 90, {}},
                     {250, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                     {500, 205, 0, 205, 90, {{Fix::held, C, 0}}},
                     {750, 210, 91, 210, 91, {}}}},
        // A zero that lasts is real: held 3 s at most, then let through.
        TrainerCase{"ZerosThatLastPassAfterThreeSeconds", 2000,
                    {{0, 200, 90, 200, 90, {}},
                     {1000, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                     {4000, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                     {4001, 0, 90, 0, 90, {}},
                     {5000, 0, 90, 0, 90, {}}}},
        // Cadence 0 sent with the power: the rider stopped, both are true.
        TrainerCase{"NoPowerWithCranksStillIsTrue", 2000,
                    {{0, 200, 90, 200, 90, {}},
                     {250, 150, 0, 150, 90, {{Fix::held, C, 0}}},
                     {3250, 0, 0, 150, 90, {{Fix::held, C, 0}, {Fix::held, P, 0}}},
                     {3500, 0, 0, 0, 0, {}}}},
        // Power reported with the cranks still goes to 0 after 2 s of it.
        TrainerCase{"PowerWithCadenceZeroIsZeroedAfterTwoSeconds", 2000,
                    {{0, 120, 0, 120, 0, {}},
                     {1000, 120, 0, 120, 0, {}},
                     {2000, 120, 0, 120, 0, {}},
                     {2001, 120, 0, 0, 0, {{Fix::zeroed, P, 120}}},
                     {3000, 80, 0, 0, 0, {{Fix::zeroed, P, 80}}},
                     {3250, 150, 60, 150, 60, {}},
                     {3500, 150, 0, 150, 60, {{Fix::held, C, 0}}}}},
        // A trainer that reports no cadence never has its power zeroed.
        TrainerCase{"WithoutCadencePowerStands", 2000,
                    {{0, 150, std::nullopt, 150, std::nullopt, {}},
                     {5000, 150, std::nullopt, 150, std::nullopt, {}}}}),
    [](const auto& info) { return info.param.name; });

// One sensor sample: events as sent, the rates the driver worked out, and
// what comes out.
struct CscStep {
  std::int64_t ts;
  std::int64_t crank_event;
  std::int64_t wheel_event;
  std::optional<std::int64_t> cadence;
  std::optional<double> speed;
  std::optional<std::int64_t> clean_cadence;
  std::optional<double> clean_speed;
  Fixes fixes;
};

struct CscCase {
  std::string name;
  std::vector<CscStep> steps;
};

void PrintTo(const CscCase& c, std::ostream* os) { *os << c.name; }

class SensorCleaning : public ::testing::TestWithParam<CscCase> {};

TEST_P(SensorCleaning, GivesTheRiderTrustedValuesAndSaysWhatItChanged) {
  const auto& c = GetParam();
  CscState state;
  for (const auto& step : c.steps) {
    CscMeasurements sent;
    sent.ts = step.ts;
    sent.lastCrankEvent = step.crank_event;
    sent.cumulativeCrankRevolutions = step.crank_event / 700;
    sent.lastWheelEvent = step.wheel_event;
    sent.cadence = step.cadence;
    sent.speed = step.speed;
    const auto cleaned = clean(state, sent);
    SCOPED_TRACE("at ts " + std::to_string(step.ts));
    EXPECT_EQ(cleaned.cadence, step.clean_cadence);
    EXPECT_EQ(cleaned.speed, step.clean_speed);
    EXPECT_EQ(cleaned.quality.corrections, step.fixes);
    EXPECT_EQ(cleaned.lastCrankEvent, sent.lastCrankEvent);
    EXPECT_EQ(cleaned.cumulativeCrankRevolutions, sent.cumulativeCrankRevolutions);
  }
}

constexpr auto S = Signal::speed;

INSTANTIATE_TEST_SUITE_P(
    Rules, SensorCleaning,
    ::testing::Values(
        // The first sample has no rates: there is nothing to work them out from.
        CscCase{"MovingEventsPassAsSent",
                {{0, 700, 500, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
                 {1000, 1400, 1000, 88, 30.0, 88, 30.0, {}}}},
        // The same event again is no new revolution, not a stop.
        CscCase{"AStaleEventIsNoNewZero",
                {{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                 {1000, 700, 500, 0, 0.0, 88, 30.0, {{Fix::stale, C, 0}, {Fix::stale, S, 0}}},
                 {2000, 1400, 1000, 90, 30.5, 90, 30.5, {}}}},
        CscCase{"StaleEventsThatLastAreAStop",
                {{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                 {1000, 700, 1000, 0, 30.0, 88, 30.0, {{Fix::stale, C, 0}}},
                 {4000, 700, 1500, 0, 30.0, 88, 30.0, {{Fix::stale, C, 0}}},
                 {4250, 700, 2000, 0, 30.0, 0, 30.0, {}}}},
        // An event that moved with no revolution behind it is a false zero.
        CscCase{"AMovedZeroIsHeld",
                {{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                 {1000, 900, 1000, 0, 30.0, 88, 30.0, {{Fix::held, C, 0}}}}},
        CscCase{"CadenceSpikesHoldThePreviousValue",
                {{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                 {1000, 1400, 1000, 240, 30.0, 88, 30.0, {{Fix::spike, C, 240}}}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::ble::manager::cleaning
