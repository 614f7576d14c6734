#pragma once
#include <string>

#include "api/app.h"

namespace tavrin::api {

// Gives the device its stream callback unless it has one: each of its
// measurements is then sent live as "device:{id}:measurements" without the
// motion fields. Atomic with respect to other registrations. Any thread.
void _register_measurement_callback(ApiContext& context, const std::string& device_id);

}  // namespace tavrin::api
