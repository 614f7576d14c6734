#include "api/sim_routes.h"

#include "ble/manager.h"
#include "ble/stack/sim/radio.h"

namespace tavrin::api {

void register_sim_routes(http::Router& router, BLEDeviceManager& manager, std::shared_ptr<ble::sim::Radio> radio) {
  router.add("POST", "/api/sim/devices/<address>/drop", [&manager, radio](const http::Request& request) {
    const std::string address = request.params.at("address");
    const bool dropped = manager.run_ble<bool>([radio, address]() -> net::awaitable<bool> {
      auto peripheral = radio->find(address);
      if (!peripheral || !peripheral->connected()) co_return false;
      peripheral->drop_link();
      co_return true;
    }, 5.0);
    if (!dropped) return http::Response::error("No simulated device is connected at " + address, 404);
    return http::Response::json({{"message", "Link dropped"}});
  });
}

}  // namespace tavrin::api
