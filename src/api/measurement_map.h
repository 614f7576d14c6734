#pragma once
#include "core/types/measurements.h"
#include "core/util/json.h"

namespace tavrin::api {

// The measurement map, as the measurement reads answer it: every field of
// the record under its name, in the record's order of declaration, an
// absent one as null, a list as a new list.
Json measurement_map(const Measurement& measurement);

// The live stream's payload: the measurement map without its motion fields
// (speed, distance, position), which only the HTTP reads answer.
Json live_measurement(const Measurement& measurement);

}  // namespace tavrin::api
