// The cleaning rules, sample by sample: what a rider sees for what a device
// sent, and what each record says was done to it.
#include "ble/manager/cleaning.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::ble::manager::cleaning {
namespace {

using Fixes = std::vector<Correction>;

// One trainer sample as sent, and what comes out.
struct TrainerStep {
  using State = TrainerState;
  std::int64_t ts;
  std::optional<std::int64_t> power;
  std::optional<double> cadence;
  std::optional<std::int64_t> clean_power;
  std::optional<double> clean_cadence;
  Fixes fixes;

  TrainerMeasurements sent() const {
    TrainerMeasurements record;
    record.ts = ts;
    record.power = power;
    record.cadence = cadence;
    record.speed = 30.0;
    return record;
  }
  void expect(const TrainerMeasurements& cleaned, const TrainerMeasurements& as_sent) const {
    EXPECT_EQ(cleaned.power, clean_power);
    EXPECT_EQ(cleaned.cadence, clean_cadence);
    EXPECT_EQ(cleaned.quality.corrections, fixes);
    // Only the cleaned values change.
    EXPECT_EQ(cleaned.ts, as_sent.ts);
    EXPECT_EQ(cleaned.speed, as_sent.speed);
  }
};

// One sensor sample: events as sent, the rates the driver worked out, and
// what comes out.
struct CscStep {
  using State = CscState;
  std::int64_t ts;
  std::int64_t crank_event;
  std::int64_t wheel_event;
  std::optional<std::int64_t> cadence;
  std::optional<double> speed;
  std::optional<std::int64_t> clean_cadence;
  std::optional<double> clean_speed;
  Fixes fixes;

  CscMeasurements sent() const {
    CscMeasurements record;
    record.ts = ts;
    record.lastCrankEvent = crank_event;
    record.cumulativeCrankRevolutions = crank_event / 700;
    record.lastWheelEvent = wheel_event;
    record.cadence = cadence;
    record.speed = speed;
    return record;
  }
  void expect(const CscMeasurements& cleaned, const CscMeasurements& as_sent) const {
    EXPECT_EQ(cleaned.cadence, clean_cadence);
    EXPECT_EQ(cleaned.speed, clean_speed);
    EXPECT_EQ(cleaned.quality.corrections, fixes);
    EXPECT_EQ(cleaned.lastCrankEvent, as_sent.lastCrankEvent);
    EXPECT_EQ(cleaned.cumulativeCrankRevolutions, as_sent.cumulativeCrankRevolutions);
  }
};

using TrainerSteps = std::vector<TrainerStep>;
using SensorSteps = std::vector<CscStep>;

// A run of samples of one device, a trainer's within its power range.
struct Case {
  std::string name;
  std::variant<TrainerSteps, SensorSteps> steps;
  double max_power_w = METER_MAX_POWER_W;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TrainerMeasurements cleaned(TrainerState& state, TrainerMeasurements record, double max_power_w) {
  return clean(state, std::move(record), max_power_w);
}
CscMeasurements cleaned(CscState& state, CscMeasurements record, double) { return clean(state, std::move(record)); }

class Cleaning : public ::testing::TestWithParam<Case> {};

TEST_P(Cleaning, GivesTheRiderTrustedValuesAndSaysWhatItChanged) {
  const auto& c = GetParam();
  std::visit(
      [&c](const auto& steps) {
        typename std::decay_t<decltype(steps)>::value_type::State state;
        for (const auto& step : steps) {
          const auto sent = step.sent();
          SCOPED_TRACE("at ts " + std::to_string(step.ts));
          step.expect(cleaned(state, sent, c.max_power_w), sent);
        }
      },
      c.steps);
}

constexpr auto P = Signal::power;
constexpr auto C = Signal::cadence;
constexpr auto S = Signal::speed;

INSTANTIATE_TEST_SUITE_P(
    Rules, Cleaning,
    ::testing::Values(
        Case{"SteadyRidingPassesAsSent",
             TrainerSteps{{0, 200, 90, 200, 90, {}}, {250, 210, 91, 210, 91, {}}, {500, 2000, 200, 2000, 200, {}}},
             2000},
        // Past the trainer's range and past 200 rpm: the value before stands in.
        Case{"SpikesHoldThePreviousValue",
             TrainerSteps{{0, 200, 90, 200, 90, {}},
                          {250, 2001, 90, 200, 90, {{Fix::spike, P, 2001}}},
                          {500, 205, 201, 205, 90, {{Fix::spike, C, 201}}},
                          {750, 2500, 250, 205, 90, {{Fix::spike, C, 250}, {Fix::spike, P, 2500}}},
                          {1000, 210, 92, 210, 92, {}}},
             2000},
        // Nothing before the first spike: nothing stands in.
        Case{"ASpikeFirstIsNoValue",
             TrainerSteps{{0, 3001, 250, std::nullopt, std::nullopt, {{Fix::spike, C, 250}, {Fix::spike, P, 3001}}}},
             3000},
        Case{"AFalseZeroIsHeldOneSample",
             TrainerSteps{{0, 200, 90, 200, 90, {}},
                          {250, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                          {500, 205, 0, 205, 90, {{Fix::held, C, 0}}},
                          {750, 210, 91, 210, 91, {}}},
             2000},
        // A zero that lasts is real: held 3 s at most, then let through.
        Case{"ZerosThatLastPassAfterThreeSeconds",
             TrainerSteps{{0, 200, 90, 200, 90, {}},
                          {1000, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                          {4000, 0, 90, 200, 90, {{Fix::held, P, 0}}},
                          {4001, 0, 90, 0, 90, {}},
                          {5000, 0, 90, 0, 90, {}}},
             2000},
        // Cadence 0 sent with the power: the rider stopped, both are true.
        Case{"NoPowerWithCranksStillIsTrue",
             TrainerSteps{{0, 200, 90, 200, 90, {}},
                          {250, 150, 0, 150, 90, {{Fix::held, C, 0}}},
                          {3250, 0, 0, 150, 90, {{Fix::held, C, 0}, {Fix::held, P, 0}}},
                          {3500, 0, 0, 0, 0, {}}},
             2000},
        // Power reported with the cranks still goes to 0 after 2 s of it.
        Case{"PowerWithCadenceZeroIsZeroedAfterTwoSeconds",
             TrainerSteps{{0, 120, 0, 120, 0, {}},
                          {1000, 120, 0, 120, 0, {}},
                          {2000, 120, 0, 120, 0, {}},
                          {2001, 120, 0, 0, 0, {{Fix::zeroed, P, 120}}},
                          {3000, 80, 0, 0, 0, {{Fix::zeroed, P, 80}}},
                          {3250, 150, 60, 150, 60, {}},
                          {3500, 150, 0, 150, 60, {{Fix::held, C, 0}}}},
             2000},
        // A trainer that reports no cadence never has its power zeroed.
        Case{"WithoutCadencePowerStands",
             TrainerSteps{{0, 150, std::nullopt, 150, std::nullopt, {}},
                          {5000, 150, std::nullopt, 150, std::nullopt, {}}},
             2000},
        // The first sample has no rates: there is nothing to work them out from.
        Case{"MovingEventsPassAsSent",
             SensorSteps{{0, 700, 500, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
                         {1000, 1400, 1000, 88, 30.0, 88, 30.0, {}}}},
        // The same event again is no new revolution, not a stop.
        Case{"AStaleEventIsNoNewZero",
             SensorSteps{{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                         {1000, 700, 500, 0, 0.0, 88, 30.0, {{Fix::stale, C, 0}, {Fix::stale, S, 0}}},
                         {2000, 1400, 1000, 90, 30.5, 90, 30.5, {}}}},
        Case{"StaleEventsThatLastAreAStop", SensorSteps{{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                                                        {1000, 700, 1000, 0, 30.0, 88, 30.0, {{Fix::stale, C, 0}}},
                                                        {4000, 700, 1500, 0, 30.0, 88, 30.0, {{Fix::stale, C, 0}}},
                                                        {4250, 700, 2000, 0, 30.0, 0, 30.0, {}}}},
        // An event that moved with no revolution behind it is a false zero.
        Case{"AMovedZeroIsHeld", SensorSteps{{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                                             {1000, 900, 1000, 0, 30.0, 88, 30.0, {{Fix::held, C, 0}}}}},
        Case{"CadenceSpikesHoldThePreviousValue",
             SensorSteps{{0, 700, 500, 88, 30.0, 88, 30.0, {}},
                         {1000, 1400, 1000, 240, 30.0, 88, 30.0, {{Fix::spike, C, 240}}}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::ble::manager::cleaning
