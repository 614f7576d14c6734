#pragma once
#include <memory>

#include "ble/stack/central.h"

namespace tavrin::ble::stack {

// The system's own Bluetooth stack: BlueZ over D-Bus on Linux; on Windows
// a radio that says this build has none yet (windows/).
std::shared_ptr<Central> make_platform_central(net::any_io_executor loop);

}  // namespace tavrin::ble::stack
