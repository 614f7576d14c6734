#pragma once
#include <vector>

#include "ble/manager/reconnect_status.h"
#include "core/util/json.h"

namespace tavrin::api {

// {"id", "type", "state", "attempt", "next_attempt_at", "last_error",
// "next_attempt_in_s"}: the status as the API answers it, with the seconds
// from `now` to its next attempt, to a tenth and never negative, or null
// while no pause runs.
Json reconnect_status_json(const ble::manager::ReconnectStatus& status, double now);

// Every status, in order, each as above.
Json reconnect_statuses_json(const std::vector<ble::manager::ReconnectStatus>& statuses, double now);

}  // namespace tavrin::api
