#pragma once
#include <functional>
#include <string>

#include "api/http/router.h"
#include "core/util/json.h"

namespace tavrin {
class BLEDeviceManager;
}

namespace tavrin::api {

// Sends one Socket.IO event to every connected client. Any thread.
using Emit = std::function<void(const std::string& event, const Json& payload)>;

// What the endpoints work with.
struct ApiContext {
  BLEDeviceManager& manager;
  Emit emit;
};

// Registers every route of the API on `router`.
void register_routes(http::Router& router, ApiContext& context);

void register_service_routes(http::Router& router, ApiContext& context);
void register_device_routes(http::Router& router, ApiContext& context);
void register_connection_routes(http::Router& router, ApiContext& context);
void register_trainer_routes(http::Router& router, ApiContext& context);
void register_calibration_routes(http::Router& router, ApiContext& context);

// Gives every saved device its live-stream callback, before serving starts.
void setup_measurement_callbacks(ApiContext& context);

}  // namespace tavrin::api
