// Records to the JSON that clients see: the measurement reads' map, exact to
// the byte and the key order, and the live stream's payload.
#include "api/measurement_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::api {
namespace {

struct MapCase {
  std::string name;
  Measurement record;
  std::string map;                  // what a measurement read answers
  std::vector<std::string> motion;  // the members that the live stream leaves out
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MeasurementMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(MeasurementMap, HoldsEveryFieldInOrderAndTheLiveEventDropsOnlyMotion) {
  const auto& c = GetParam();
  const Json map = measurement_map(c.record);
  EXPECT_EQ(map.dump(), c.map);
  Json live = map;
  for (const auto& key : c.motion) EXPECT_EQ(live.erase(key), 1u) << key;
  EXPECT_EQ(live_measurement(c.record).dump(), live.dump());
}

// Records are written with every field, in the order of declaration.
INSTANTIATE_TEST_SUITE_P(
    Records, MeasurementMap,
    ::testing::Values(
        // Seventeen keys, fourteen of them null, as a power meter's trainer record has them.
        MapCase{"TrainerWithTimePowerAndSpeed",
                TrainerMeasurements{1700000000123, 30.5, {}, {}, {}, 250, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
                R"({"ts":1700000000123,"speed":30.5,"avgSpeed":null,"cadence":null,"avgCadence":null,"power":250,)"
                R"("avgPower":null,"distance":null,"resistanceLevel":null,"totalEnergy":null,"energyPerHour":null,)"
                R"("energyPerMinute":null,"heartRate":null,"metabolicEquivalent":null,"elapsedTime":null,)"
                R"("remainingTime":null,"raw":null})",
                {"speed", "avgSpeed", "distance"}},
        MapCase{"FullTrainer",
                TrainerMeasurements{5, 31.25, 29.5, 88.5, 85.0, -3, 190, 1200, 7, 40, 600, 10, 140, 8.5, 300, 60, {}},
                R"({"ts":5,"speed":31.25,"avgSpeed":29.5,"cadence":88.5,"avgCadence":85.0,"power":-3,"avgPower":190,)"
                R"("distance":1200,"resistanceLevel":7,"totalEnergy":40,"energyPerHour":600,"energyPerMinute":10,)"
                R"("heartRate":140,"metabolicEquivalent":8.5,"elapsedTime":300,"remainingTime":60,"raw":null})",
                {"speed", "avgSpeed", "distance"}},
        // A heart-rate monitor's payload is complete.
        MapCase{"HeartRateWithDefaults", HrmMeasurements{2, 61, false, {}, {}, {}},
                R"({"ts":2,"heartRate":61,"contactDetected":false,"energyExpended":null,"rrIntervals":null,"raw":null})",
                {}},
        // An empty list is not an absent one.
        MapCase{"HeartRateWithNoIntervals", HrmMeasurements{3, 70, true, {}, std::vector<std::int64_t>{}, {}},
                R"({"ts":3,"heartRate":70,"contactDetected":true,"energyExpended":null,"rrIntervals":[],"raw":null})", {}},
        MapCase{"HeartRateWithIntervals", HrmMeasurements{4, 128, false, 12, std::vector<std::int64_t>{480, 512}, {}},
                R"({"ts":4,"heartRate":128,"contactDetected":false,"energyExpended":12,"rrIntervals":[480,512],)"
                R"("raw":null})",
                {}},
        MapCase{"SpeedAndCadence", CscMeasurements{6, 4294967295, 1024, 10, 2048, 30.0, 90, {}},
                R"({"ts":6,"cumulativeWheelRevolutions":4294967295,"lastWheelEvent":1024,)"
                R"("cumulativeCrankRevolutions":10,"lastCrankEvent":2048,"speed":30.0,"cadence":90,"raw":null})",
                {"speed"}},
        MapCase{"CyclingPower", CppMeasurements{7, 180, 29.75, {}, 4096, {}},
                R"({"ts":7,"power":180,"speed":29.75,"cumulativeWheelRevolutions":null,"lastWheelEvent":4096,)"
                R"("raw":null})",
                {"speed"}},
        // A cleaned record: its quality after the named keys, with what was sent
        // for each value it changed (a whole number as one), in both forms.
        MapCase{"CleanedSpeedAndCadence",
                CscMeasurements{8, 5, 1024, 11, 2048, 0.0, 90, {},
                                Quality{{{Fix::spike, Signal::cadence, 250.0}, {Fix::stale, Signal::speed, 0.0},
                                         {Fix::held, Signal::power, 12.5}}}},
                R"({"ts":8,"cumulativeWheelRevolutions":5,"lastWheelEvent":1024,"cumulativeCrankRevolutions":11,)"
                R"("lastCrankEvent":2048,"speed":0.0,"cadence":90,"raw":null,"quality":{"spike":["cadence"],)"
                R"("stale":["speed"],"held":["power"],"raw":{"cadence":250,"speed":0,"power":12.5}}})",
                {"speed"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::api
