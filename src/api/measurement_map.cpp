#include "api/measurement_map.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// Each record's keys in its order of declaration, beside its members in the
// same order: the one list of the keys that clients see.
auto fields(const TrainerMeasurements& m) {
  static constexpr std::array keys{"ts", "speed", "avgSpeed", "cadence", "avgCadence", "power", "avgPower", "distance",
                                   "resistanceLevel", "totalEnergy", "energyPerHour", "energyPerMinute", "heartRate",
                                   "metabolicEquivalent", "elapsedTime", "remainingTime", "raw"};
  return std::pair{keys, std::tie(m.ts, m.speed, m.avgSpeed, m.cadence, m.avgCadence, m.power, m.avgPower, m.distance,
                                  m.resistanceLevel, m.totalEnergy, m.energyPerHour, m.energyPerMinute, m.heartRate,
                                  m.metabolicEquivalent, m.elapsedTime, m.remainingTime, m.raw)};
}

auto fields(const HrmMeasurements& m) {
  static constexpr std::array keys{"ts", "heartRate", "contactDetected", "energyExpended", "rrIntervals", "raw"};
  return std::pair{keys, std::tie(m.ts, m.heartRate, m.contactDetected, m.energyExpended, m.rrIntervals, m.raw)};
}

auto fields(const CscMeasurements& m) {
  static constexpr std::array keys{"ts", "cumulativeWheelRevolutions", "lastWheelEvent", "cumulativeCrankRevolutions",
                                   "lastCrankEvent", "speed", "cadence", "raw"};
  return std::pair{keys, std::tie(m.ts, m.cumulativeWheelRevolutions, m.lastWheelEvent, m.cumulativeCrankRevolutions,
                                  m.lastCrankEvent, m.speed, m.cadence, m.raw)};
}

auto fields(const CppMeasurements& m) {
  static constexpr std::array keys{"ts", "power", "speed", "cumulativeWheelRevolutions", "lastWheelEvent", "raw"};
  return std::pair{keys, std::tie(m.ts, m.power, m.speed, m.cumulativeWheelRevolutions, m.lastWheelEvent, m.raw)};
}

// {"spike": ["cadence"], "raw": {"cadence": 250}}: each fix with the values
// it changed, and what the device sent for them.
Json quality_json(const Quality& quality) {
  Json out = Json::object();
  Json raw = Json::object();
  for (const auto& correction : quality.corrections) {
    const char* signal = signal_name(correction.signal);
    out[fix_name(correction.fix)].push_back(signal);
    // A whole number reads as one, as the device's own fields do.
    const double sent = correction.raw;
    raw[signal] = sent == std::trunc(sent) ? Json(static_cast<std::int64_t>(sent)) : Json(sent);
  }
  out["raw"] = std::move(raw);
  return out;
}

// The map of the fields that `keep` takes, built straight from the record:
// the live payload is never a copy of a fuller map.
template <typename Keep>
Json map_of(const Measurement& measurement, Keep keep) {
  Json map = Json::object();
  std::visit(
      [&](const auto& record) {
        const auto described = fields(record);
        const auto& keys = described.first;
        static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(described.first)>> ==
                      std::tuple_size_v<std::remove_cvref_t<decltype(described.second)>>);
        std::size_t at = 0;
        std::apply(
            [&](const auto&... value) {
              ((keep(keys[at]) ? void(map[keys[at]] = value_of(value)) : void(), ++at), ...);
            },
            described.second);
        if (!record.quality.empty()) map["quality"] = quality_json(record.quality);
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
