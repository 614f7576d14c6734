/*
 * Builds the JSON map of each measurement record and reads the wall clock in milliseconds. The
 * maps are written key by key into an ordered object, with optional fields passing through
 * value_or_null.
 */
#include "core/types/measurements.h"

#include <chrono>

namespace tavrin {
namespace {

// Keeps an absent reading apart from a measured zero: an empty speed becomes null, while 0.0 stays
// a number. The value is copied, so the map does not depend on the record afterwards.
template <typename T>
Json value_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_map(const TrainerMeasurements& m) {
  Json j = Json::object();
  // Insertion order is output order, so these assignments must follow the struct's declaration
  // order.
  j["ts"] = m.ts;
  j["speed"] = value_or_null(m.speed);
  j["avgSpeed"] = value_or_null(m.avgSpeed);
  j["cadence"] = value_or_null(m.cadence);
  j["avgCadence"] = value_or_null(m.avgCadence);
  j["power"] = value_or_null(m.power);
  j["avgPower"] = value_or_null(m.avgPower);
  j["distance"] = value_or_null(m.distance);
  j["resistanceLevel"] = value_or_null(m.resistanceLevel);
  j["totalEnergy"] = value_or_null(m.totalEnergy);
  j["energyPerHour"] = value_or_null(m.energyPerHour);
  j["energyPerMinute"] = value_or_null(m.energyPerMinute);
  j["heartRate"] = value_or_null(m.heartRate);
  j["metabolicEquivalent"] = value_or_null(m.metabolicEquivalent);
  j["elapsedTime"] = value_or_null(m.elapsedTime);
  j["remainingTime"] = value_or_null(m.remainingTime);
  j["raw"] = value_or_null(m.raw);
  return j;
}

Json to_map(const HrmMeasurements& m) {
  Json j = Json::object();
  j["ts"] = m.ts;
  // Heart rate and contact are not optional in the record, so they are never null: a default
  // record gives 0 and false.
  j["heartRate"] = m.heartRate;
  j["contactDetected"] = m.contactDetected;
  j["energyExpended"] = value_or_null(m.energyExpended);
  // A present but empty list comes out as [], an absent one as null.
  j["rrIntervals"] = value_or_null(m.rrIntervals);
  j["raw"] = value_or_null(m.raw);
  return j;
}

Json to_map(const CscMeasurements& m) {
  Json j = Json::object();
  j["ts"] = m.ts;
  j["cumulativeWheelRevolutions"] = value_or_null(m.cumulativeWheelRevolutions);
  j["lastWheelEvent"] = value_or_null(m.lastWheelEvent);
  j["cumulativeCrankRevolutions"] = value_or_null(m.cumulativeCrankRevolutions);
  j["lastCrankEvent"] = value_or_null(m.lastCrankEvent);
  j["speed"] = value_or_null(m.speed);
  j["cadence"] = value_or_null(m.cadence);
  j["raw"] = value_or_null(m.raw);
  return j;
}

Json to_map(const CppMeasurements& m) {
  Json j = Json::object();
  j["ts"] = m.ts;
  j["power"] = m.power;
  j["speed"] = value_or_null(m.speed);
  j["cumulativeWheelRevolutions"] = value_or_null(m.cumulativeWheelRevolutions);
  j["lastWheelEvent"] = value_or_null(m.lastWheelEvent);
  j["raw"] = value_or_null(m.raw);
  return j;
}

std::int64_t create_timestamp() {
  using namespace std::chrono;
  // The cast drops the fraction, so 1.9996 s gives 1999. The system clock can be set back, so a
  // later call may return a smaller number.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrin
