#pragma once
#include <memory>

#include "ble/stack/central.h"
#include "core/util/net.h"

namespace tavrin::ble::stack::bluez {

class BluezCentral;

// The body of BluezCentral::watch: follows whether BlueZ can be used, that
// is bluetoothd on the bus (NameOwnerChanged), an adapter (InterfacesAdded,
// InterfacesRemoved) and its power (Adapter1 Powered), and tells `handler`
// each change. It ends once the central is gone.
net::awaitable<void> follow_radio(std::weak_ptr<BluezCentral> central, RadioStatusHandler handler);

}  // namespace tavrin::ble::stack::bluez
