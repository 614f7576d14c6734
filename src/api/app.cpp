/*
 * Fills one router by calling the register function of each route group in turn with the shared
 * context.
 */
#include "api/app.h"

namespace tavrin::api {

void register_routes(http::Router& router, ApiContext& context) {
  register_service_routes(router, context);
  register_device_routes(router, context);
  register_connection_routes(router, context);
  register_trainer_routes(router, context);
  register_ride_routes(router, context);
  register_gear_routes(router, context);
  register_source_routes(router, context);
  register_calibration_routes(router, context);
  // This dereferences the pointer, so context.leases must be set before registration.
  register_lease_routes(router, *context.leases);
  register_metrics_routes(router, context);
}

}  // namespace tavrin::api
