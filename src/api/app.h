#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http/router.h"
#include "api/trainer_lease.h"
#include "core/util/json.h"

namespace tavrin::ble::manager {
class BLEDeviceManager;
}  // namespace tavrin::ble::manager
namespace tavrin::ride {
class RideControl;
}

namespace tavrin::api {

// Sends one Socket.IO event to every connected client. Any thread.
using Emit = std::function<void(const std::string& event, const Json& payload)>;

// What the endpoints work with.
struct ApiContext {
  ble::manager::BLEDeviceManager& manager;
  Emit emit;
  // The trainer commands go through it.
  ride::RideControl& ride;
  // Clients connected to the live stream, for /metrics.
  std::function<std::size_t()> stream_clients = [] { return std::size_t{0}; };
  // The program's version, for the diagnostics.
  std::string program_version = "";
  // Every route that steers a trainer asks these first:
  // context.leases->require(trainer_id, request).
  std::shared_ptr<TrainerLeases> leases = std::make_shared<TrainerLeases>();
};

// Registers every route of the API on `router`.
void register_routes(http::Router& router, ApiContext& context);

void register_service_routes(http::Router& router, ApiContext& context);
void register_device_routes(http::Router& router, ApiContext& context);
void register_connection_routes(http::Router& router, ApiContext& context);
void register_trainer_routes(http::Router& router, ApiContext& context);
void register_ride_routes(http::Router& router, ApiContext& context);
void register_gear_routes(http::Router& router, ApiContext& context);
void register_calibration_routes(http::Router& router, ApiContext& context);
void register_metrics_routes(http::Router& router, ApiContext& context);

// The answer of GET /api/status, from memory: the manager's maps and the
// store's view. Any thread; never blocks.
Json status_answer(ApiContext& context);

// The answer of GET /api/device-preferences, from the store's view (a
// locked file holds no answer up).
Json preferences_answer(ble::manager::BLEDeviceManager& manager);

// The answer of GET /api/trainer/<id>/capabilities; none when the id has no
// trainer driver.
std::optional<Json> capabilities_answer(ble::manager::BLEDeviceManager& manager, const std::string& id);

// What a client that joins the stream gets first, as the "snapshot" event:
// {"status": the status answer, "measurements": {id: the latest measurement
// map of each connected device, as its measurement route answers it}}.
// Any thread; never blocks.
Json snapshot(ApiContext& context);

// Gives every saved device its live-stream callback, before serving starts.
void setup_measurement_callbacks(ApiContext& context);
// Sends each change of a trainer's control state as "device:{id}:control".
void setup_control_events(ApiContext& context);

}  // namespace tavrin::api
