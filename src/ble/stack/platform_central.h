#pragma once
#include <memory>

#include "ble/stack/central.h"

namespace tavrin::ble {

// The system's own Bluetooth stack: BlueZ over D-Bus on Linux.
std::shared_ptr<Central> make_platform_central(net::any_io_executor loop);

}  // namespace tavrin::ble
