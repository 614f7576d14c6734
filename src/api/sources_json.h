#pragma once
#include "core/util/json.h"
#include "ride/ride_sources.h"

namespace tavrin::api {

// {"power": {"choice": "auto" | device id, "device_id": device id | null}, ...}:
// what GET and PUT /api/ride/sources answer.
Json sources_answer(const ride::SourceStates& states);

// The "ride:measurements" payload: {"ts": ms, "power": {"value": 203,
// "source": device id} | null, "cadence": ..., "speed": ..., "heart_rate": ...}.
// Power and heart rate are whole numbers, as the devices count them.
Json ride_sample_json(const ride::RideSample& sample);

}  // namespace tavrin::api
