#pragma once
#include <memory>

#include "api/http/router.h"

namespace tavrin::ble::manager {
class BLEDeviceManager;
}  // namespace tavrin::ble::manager
namespace tavrin::ble::stack::sim {
class Radio;
}

namespace tavrin::api {

// Controls of the simulated radio, served only when the backend runs on it:
// GET /api/sim/devices answers each peripheral's address and whether it has
// a link;
// POST /api/sim/devices/<address>/drop ends that peripheral's link as if it
// had gone out of range, so a front end (or a test) can watch auto-reconnect;
// POST /api/sim/devices/<address>/faults sets its misbehaviour
// ({"refuse_connections", "never_answer", "notify_interval_s" (a long one:
// a sensor quiet while the rider coasts, which still answers reads),
// "hung" (a link that carries nothing and answers no read),
// "response_delay_s", "malformed_values" (the next so many values go out
// empty, undecodable)}), for the fault tests; POST /api/sim/radio/power with
// {"on": false} switches the adapter off (every link drops, scans and
// connections fail) until {"on": true};
// POST /api/sim/devices/<address>/rider scripts the rider of a simulated
// trainer, power meter or speed/cadence sensor ({"cadence_rpm",
// "speed_kmh" (null: follow the pedalling again), "free_power_w" (what the
// rider pushes while the trainer holds no target)}) and answers the rider's
// state, so a test can drop the cadence and bring it back.
void register_sim_routes(http::Router& router, ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio);

}  // namespace tavrin::api
