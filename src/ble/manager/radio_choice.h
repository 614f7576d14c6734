#pragma once
#include <memory>

#include "ble/stack/central.h"

namespace tavrin::ble::manager {

// The radio the program runs on: the simulated one, with its default
// peripherals, when TAVRIN_BLE_BACKEND is "sim", otherwise the platform's
// stack.
std::shared_ptr<stack::Central> make_central(net::any_io_executor loop);

}  // namespace tavrin::ble::manager
