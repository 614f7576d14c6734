#include "api/measurement_map.h"

#include <array>
#include <string_view>
#include <variant>

namespace tavrin::api {
namespace {

template <typename T>
Json value_of(const T& v) {
  return Json(v);
}

template <typename T>
Json value_of(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The names that the live stream leaves out; some belong to no record of
// this system and are left out all the same.
bool is_motion_field(std::string_view key) {
  static constexpr std::array<std::string_view, 11> motion = {"speed",   "avgSpeed", "distance", "accumulatedDistance",
                                                              "lat",     "lng",      "latitude", "longitude",
                                                              "bearing", "location", "position"};
  for (auto m : motion)
    if (key == m) return true;
  return false;
}

// Each field of a record under its name, in the order of declaration: the
// one list of the keys that clients see.
template <typename Put>
void fields(const TrainerMeasurements& m, Put&& put) {
  put("ts", m.ts);
  put("speed", m.speed);
  put("avgSpeed", m.avgSpeed);
  put("cadence", m.cadence);
  put("avgCadence", m.avgCadence);
  put("power", m.power);
  put("avgPower", m.avgPower);
  put("distance", m.distance);
  put("resistanceLevel", m.resistanceLevel);
  put("totalEnergy", m.totalEnergy);
  put("energyPerHour", m.energyPerHour);
  put("energyPerMinute", m.energyPerMinute);
  put("heartRate", m.heartRate);
  put("metabolicEquivalent", m.metabolicEquivalent);
  put("elapsedTime", m.elapsedTime);
  put("remainingTime", m.remainingTime);
  put("raw", m.raw);
}

template <typename Put>
void fields(const HrmMeasurements& m, Put&& put) {
  put("ts", m.ts);
  put("heartRate", m.heartRate);
  put("contactDetected", m.contactDetected);
  put("energyExpended", m.energyExpended);
  put("rrIntervals", m.rrIntervals);
  put("raw", m.raw);
}

template <typename Put>
void fields(const CscMeasurements& m, Put&& put) {
  put("ts", m.ts);
  put("cumulativeWheelRevolutions", m.cumulativeWheelRevolutions);
  put("lastWheelEvent", m.lastWheelEvent);
  put("cumulativeCrankRevolutions", m.cumulativeCrankRevolutions);
  put("lastCrankEvent", m.lastCrankEvent);
  put("speed", m.speed);
  put("cadence", m.cadence);
  put("raw", m.raw);
}

template <typename Put>
void fields(const CppMeasurements& m, Put&& put) {
  put("ts", m.ts);
  put("power", m.power);
  put("speed", m.speed);
  put("cumulativeWheelRevolutions", m.cumulativeWheelRevolutions);
  put("lastWheelEvent", m.lastWheelEvent);
  put("raw", m.raw);
}

// The map of the fields that `keep` takes, built straight from the record:
// the live payload is never a copy of a fuller map.
template <typename Keep>
Json map_of(const Measurement& measurement, Keep keep) {
  Json map = Json::object();
  std::visit(
      [&](const auto& record) {
        fields(record, [&](const char* key, const auto& value) {
          if (keep(key)) map[key] = value_of(value);
        });
      },
      measurement);
  return map;
}

}  // namespace

Json measurement_map(const Measurement& measurement) {
  return map_of(measurement, [](std::string_view) { return true; });
}

Json live_measurement(const Measurement& measurement) {
  return map_of(measurement, [](std::string_view key) { return !is_motion_field(key); });
}

}  // namespace tavrin::api
