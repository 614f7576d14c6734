/*
 * Supplies BlueZ as the platform's Central; callers see only the interface, not the BlueZ type.
 */
#include <memory>

#include "ble/stack/platform_central.h"

#include "ble/stack/bluez/bluez_central.h"

namespace tavrin::ble::stack {

std::shared_ptr<Central> make_platform_central(net::any_io_executor loop) {
  return std::make_shared<bluez::BluezCentral>(std::move(loop));
}

}  // namespace tavrin::ble::stack
