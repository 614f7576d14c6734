#pragma once
#include <functional>
#include <string>

#include "api/http/router.h"
#include "core/util/json.h"

namespace tavrin {
class BLEDeviceManager;
}
namespace tavrin::ride {
class RideControl;
}

namespace tavrin::api {

// Sends one Socket.IO event to every connected client. Any thread.
using Emit = std::function<void(const std::string& event, const Json& payload)>;

// What the endpoints work with.
struct ApiContext {
  BLEDeviceManager& manager;
  Emit emit;
  // The trainer commands go through it.
  ride::RideControl& ride;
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

// Gives every saved device its live-stream callback, before serving starts.
void setup_measurement_callbacks(ApiContext& context);
// Sends each change of a trainer's control state as "device:{id}:control".
void setup_control_events(ApiContext& context);

}  // namespace tavrin::api
