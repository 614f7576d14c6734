#pragma once
#include "core/util/json.h"
#include "ride/control_state.h"

namespace tavrin::api {

// A trainer's control state as the status and its event show it:
// {"mode", "requested_w", "commanded_w", "guard", "ramp", "road_grade_pct",
// "sent_grade_pct", "clock_s"}, absent values null; "ramp" is
// {"from_w", "to_w", "started_s", "duration_s"} while one runs.
Json control_json(const ride::ControlState& state);

}  // namespace tavrin::api
