/*
 * Picks the radio from an environment variable read on each call; only the exact, case-sensitive
 * "sim" selects the simulation.
 */
#include "ble/manager/radio_choice.h"

#include <cstdlib>
#include <string_view>

#include "ble/stack/platform_central.h"
#include "ble/stack/sim/radio.h"

namespace tavrin::ble::manager {

std::shared_ptr<stack::Central> make_central(net::any_io_executor loop) {
  const char* backend = std::getenv("TAVRIN_BLE_BACKEND");
  // The null test comes first, since a string_view must not be built from null.
  if (backend && std::string_view(backend) == "sim") {
    auto radio = std::make_shared<stack::sim::Radio>(loop);
    stack::sim::add_default_peripherals(*radio);
    return radio;
  }
  return stack::make_platform_central(std::move(loop));
}

}  // namespace tavrin::ble::manager
