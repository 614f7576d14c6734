/*
 * Turns calibration and trainer state into JSON for events and answers. The put overloads leave a
 * key out when its optional is empty, while trainer_status_json keeps its four keys and writes
 * null, so readers must handle both forms of absence.
 */
#include "api/calibration_json.h"

#include <cmath>

#include "storage/store_view.h"

namespace tavrin::api {
namespace {

// Speeds and temperatures to what a display shows: hundredths.
double rounded(double value) { return std::round(value * 100.0) / 100.0; }

// Rounds on the way out: 36.128 is written as 36.13.
void put(Json& out, const char* key, const std::optional<double>& value) {
  if (value) out[key] = rounded(*value);
}

// Tests for a value, not for non-zero, so a zero offset of 0 is still written, and without
// rounding.
void put(Json& out, const char* key, const std::optional<std::int64_t>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Json calibration_json(const ble::manager::CalibrationState& state) {
  Json out = Json::object();
  out["device_id"] = state.device_id;
  out["kind"] = ble::drivers::calibration_kind_name(state.kind);
  out["phase"] = ble::drivers::calibration_phase_name(state.step.phase);
  out["started_at"] = state.started_at;
  put(out, "target_speed_low_kmh", state.step.target_low_kmh);
  put(out, "target_speed_high_kmh", state.step.target_high_kmh);
  put(out, "speed_kmh", state.step.speed_kmh);
  put(out, "temperature_c", state.step.temperature_c);
  // Once a result is set its object is written, even as {} when none of its three values is there.
  if (state.result) {
    Json result = Json::object();
    put(result, "spin_down_time_ms", state.result->spin_down_time_ms);
    put(result, "zero_offset", state.result->zero_offset);
    put(result, "temperature_c", state.result->temperature_c);
    out["result"] = std::move(result);
  }
  if (state.reason) out["reason"] = *state.reason;
  return out;
}

Json trainer_event_json(const ble::drivers::TrainerEvent& event) {
  Json out = Json::object();
  out["event"] = ble::drivers::trainer_event_name(event.kind);
  out["description"] = event.description;
  if (event.target) out["target"] = *event.target;
  put(out, "value", event.value);
  if (event.training_status) out["training_status"] = *event.training_status;
  return out;
}

Json trainer_status_json(const ble::manager::TrainerStatus& status) {
  Json out = Json::object();
  out["last_event"] = status.last_event ? trainer_event_json(*status.last_event) : Json(nullptr);
  // The time goes with the event: without one, both members are null.
  out["last_event_at"] = status.last_event ? Json(status.last_event_at) : Json(nullptr);
  out["training_status"] = status.training_status ? Json(*status.training_status) : Json(nullptr);
  out["stopped_by_rider"] = status.stopped_by_rider;
  return out;
}

Json calibration_kinds_json(const std::vector<ble::drivers::CalibrationKind>& kinds) {
  // Starts as an array so that no kinds gives [] and not null.
  Json out = Json::array();
  for (const auto kind : kinds) out.push_back(ble::drivers::calibration_kind_name(kind));
  return out;
}

Json kept_calibrations_json(const std::vector<storage::CalibrationRecord>& records) {
  // Null instead of {} lets device_payload leave out "calibration" with a single is_null test.
  if (records.empty()) return nullptr;
  Json out = Json::object();
  // The kind is the key, so of two records with the same kind the later one in the list stays.
  for (const auto& record : records) out[record.kind] = calibration_result_json(record);
  return out;
}

}  // namespace tavrin::api
