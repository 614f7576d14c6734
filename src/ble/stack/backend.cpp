/*
 * Picks the BLE central at run time: TAVRIN_BLE_BACKEND set to exactly "sim" gives the simulated
 * radio with its default peripherals, any other value or none the platform's own.
 */
#include <cstdlib>
#include <string_view>

#include "ble/stack/central.h"
#include "ble/stack/sim/radio.h"

namespace tavrin::ble {

std::shared_ptr<Central> make_platform_central(net::any_io_executor loop);

std::shared_ptr<Central> make_central(net::any_io_executor loop) {
  const char* backend = std::getenv("TAVRIN_BLE_BACKEND");
  if (backend && std::string_view(backend) == "sim") {
    auto radio = std::make_shared<sim::Radio>(loop);
    sim::add_default_peripherals(*radio);
    return radio;
  }
  return make_platform_central(std::move(loop));
}

}  // namespace tavrin::ble
