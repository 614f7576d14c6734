/*
 * Turns reconnect statuses into JSON, one object each. Absent values are written as null, so each
 * object has the same keys.
 */
#include "api/reconnect_status_json.h"

#include <algorithm>
#include <cmath>

namespace tavrin::api {
namespace {

const char* state_name(ble::manager::ReconnectState state) {
  switch (state) {
    case ble::manager::ReconnectState::waiting: return "waiting";
    case ble::manager::ReconnectState::connecting: return "connecting";
  }
  // Reached only by a value outside the enumeration; without it the function would end with no
  // result.
  return "waiting";
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json reconnect_status_json(const ble::manager::ReconnectStatus& status, double now) {
  // A time of 0 is no time: it has always answered as no pause.
  const auto& at = status.next_attempt_at;
  // With a next attempt at 100.0, a `now` of 97.66 leaves 23.4 tenths, rounded to 23, so 2.3; a
  // `now` of 101.0 gives -1.0, raised to 0.
  const bool pausing = at && *at != 0.0;
  return Json{{"id", status.id},
              {"type", device_type_name(status.type)},
              {"state", state_name(status.state)},
              {"attempt", status.attempt},
              {"next_attempt_at", optional_json(at)},
              {"last_error", optional_json(status.last_error)},
              {"next_attempt_in_s", pausing ? Json(std::max(0.0, std::round((*at - now) * 10.0) / 10.0)) : Json()}};
}

Json reconnect_statuses_json(const std::vector<ble::manager::ReconnectStatus>& statuses, double now) {
  Json out = Json::array();
  for (const auto& status : statuses) out.push_back(reconnect_status_json(status, now));
  return out;
}

}  // namespace tavrin::api
