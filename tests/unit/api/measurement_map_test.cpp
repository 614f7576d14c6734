// Records to the JSON that clients see: the measurement reads' map and the
// live stream's payload, exact to the byte and the key order.
#include "api/measurement_map.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::api {
namespace {

struct MapCase {
  std::string name;
  Measurement record;
  std::string map;   // what a measurement read answers
  std::string live;  // what the live stream sends
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MeasurementMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(MeasurementMap, HoldsEveryFieldInOrderAndTheLiveEventDropsOnlyMotion) {
  EXPECT_EQ(measurement_map(GetParam().record).dump(), GetParam().map);
  EXPECT_EQ(live_measurement(GetParam().record).dump(), GetParam().live);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MeasurementMap,
    ::testing::Values(
        // Seventeen keys, fourteen of them null, as a power meter's trainer record has them.
        MapCase{"TrainerWithTimePowerAndSpeed",
                [] {
                  TrainerMeasurements r;
                  r.ts = 1700000000123;
                  r.speed = 30.5;
                  r.power = 250;
                  return Measurement(r);
                }(),
                R"({"ts":1700000000123,"speed":30.5,"avgSpeed":null,"cadence":null,"avgCadence":null,"power":250,)"
                R"("avgPower":null,"distance":null,"resistanceLevel":null,"totalEnergy":null,"energyPerHour":null,)"
                R"("energyPerMinute":null,"heartRate":null,"metabolicEquivalent":null,"elapsedTime":null,)"
                R"("remainingTime":null,"raw":null})",
                R"({"ts":1700000000123,"cadence":null,"avgCadence":null,"power":250,"avgPower":null,)"
                R"("resistanceLevel":null,"totalEnergy":null,"energyPerHour":null,"energyPerMinute":null,)"
                R"("heartRate":null,"metabolicEquivalent":null,"elapsedTime":null,"remainingTime":null,"raw":null})"},
        MapCase{"FullTrainer",
                [] {
                  TrainerMeasurements r;
                  r.ts = 5;
                  r.speed = 31.25;
                  r.avgSpeed = 29.5;
                  r.cadence = 88.5;
                  r.avgCadence = 85.0;
                  r.power = -3;
                  r.avgPower = 190;
                  r.distance = 1200;
                  r.resistanceLevel = 7;
                  r.totalEnergy = 40;
                  r.energyPerHour = 600;
                  r.energyPerMinute = 10;
                  r.heartRate = 140;
                  r.metabolicEquivalent = 8.5;
                  r.elapsedTime = 300;
                  r.remainingTime = 60;
                  return Measurement(r);
                }(),
                R"({"ts":5,"speed":31.25,"avgSpeed":29.5,"cadence":88.5,"avgCadence":85.0,"power":-3,"avgPower":190,)"
                R"("distance":1200,"resistanceLevel":7,"totalEnergy":40,"energyPerHour":600,"energyPerMinute":10,)"
                R"("heartRate":140,"metabolicEquivalent":8.5,"elapsedTime":300,"remainingTime":60,"raw":null})",
                R"({"ts":5,"cadence":88.5,"avgCadence":85.0,"power":-3,"avgPower":190,"resistanceLevel":7,)"
                R"("totalEnergy":40,"energyPerHour":600,"energyPerMinute":10,"heartRate":140,)"
                R"("metabolicEquivalent":8.5,"elapsedTime":300,"remainingTime":60,"raw":null})"},
        // A heart-rate monitor's payload is complete.
        MapCase{
            "HeartRateWithDefaults",
            [] {
              HrmMeasurements r;
              r.ts = 2;
              r.heartRate = 61;
              return Measurement(r);
            }(),
            R"({"ts":2,"heartRate":61,"contactDetected":false,"energyExpended":null,"rrIntervals":null,"raw":null})",
            R"({"ts":2,"heartRate":61,"contactDetected":false,"energyExpended":null,"rrIntervals":null,"raw":null})"},
        // An empty list is not an absent one.
        MapCase{"HeartRateWithNoIntervals",
                [] {
                  HrmMeasurements r;
                  r.ts = 3;
                  r.heartRate = 70;
                  r.contactDetected = true;
                  r.rrIntervals = std::vector<std::int64_t>{};
                  return Measurement(r);
                }(),
                R"({"ts":3,"heartRate":70,"contactDetected":true,"energyExpended":null,"rrIntervals":[],"raw":null})",
                R"({"ts":3,"heartRate":70,"contactDetected":true,"energyExpended":null,"rrIntervals":[],"raw":null})"},
        MapCase{
            "HeartRateWithIntervals",
            [] {
              HrmMeasurements r;
              r.ts = 4;
              r.heartRate = 128;
              r.energyExpended = 12;
              r.rrIntervals = std::vector<std::int64_t>{480, 512};
              return Measurement(r);
            }(),
            R"({"ts":4,"heartRate":128,"contactDetected":false,"energyExpended":12,"rrIntervals":[480,512],"raw":null})",
            R"({"ts":4,"heartRate":128,"contactDetected":false,"energyExpended":12,"rrIntervals":[480,512],"raw":null})"},
        MapCase{"SpeedAndCadence",
                [] {
                  CscMeasurements r;
                  r.ts = 6;
                  r.cumulativeWheelRevolutions = 4294967295;
                  r.lastWheelEvent = 1024;
                  r.cumulativeCrankRevolutions = 10;
                  r.lastCrankEvent = 2048;
                  r.speed = 30.0;
                  r.cadence = 90;
                  return Measurement(r);
                }(),
                R"({"ts":6,"cumulativeWheelRevolutions":4294967295,"lastWheelEvent":1024,)"
                R"("cumulativeCrankRevolutions":10,"lastCrankEvent":2048,"speed":30.0,"cadence":90,"raw":null})",
                R"({"ts":6,"cumulativeWheelRevolutions":4294967295,"lastWheelEvent":1024,)"
                R"("cumulativeCrankRevolutions":10,"lastCrankEvent":2048,"cadence":90,"raw":null})"},
        MapCase{
            "CyclingPower",
            [] {
              CppMeasurements r;
              r.ts = 7;
              r.power = 180;
              r.speed = 29.75;
              r.lastWheelEvent = 4096;
              return Measurement(r);
            }(),
            R"({"ts":7,"power":180,"speed":29.75,"cumulativeWheelRevolutions":null,"lastWheelEvent":4096,"raw":null})",
            R"({"ts":7,"power":180,"cumulativeWheelRevolutions":null,"lastWheelEvent":4096,"raw":null})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::api
