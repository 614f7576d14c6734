#pragma once
#include <string>
#include <vector>

#include "ble/manager/manager.h"
#include "core/util/json.h"
#include "storage/store_view.h"

namespace tavrin::api {

// A calibration's state as the event "device:<id>:calibration" and the
// status carry it: {"device_id", "kind", "phase", "started_at"} and, as the
// phase has them, "target_speed_low_kmh", "target_speed_high_kmh",
// "speed_kmh", "temperature_c", "result", "reason".
Json calibration_json(const ble::manager::CalibrationState& state);

// What a trainer reported: {"event", "description"} and, as the event has
// them, "target" and "value", "training_status".
Json trainer_event_json(const ble::drivers::TrainerEvent& event);

// A trainer's own status as the status answer shows it: {"last_event",
// "last_event_at", "training_status", "stopped_by_rider"}.
Json trainer_status_json(const ble::manager::TrainerStatus& status);

// The kinds as names: ["spin_down", "zero_offset"].
Json calibration_kinds_json(const std::vector<ble::drivers::CalibrationKind>& kinds);

// The device's kept results, by kind: {"spin_down": {"at", ...}}; null
// when it has none.
Json kept_calibrations_json(const std::vector<storage::CalibrationRecord>& records);

}  // namespace tavrin::api
