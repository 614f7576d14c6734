#pragma once

#include "ble/manager/listed_device.h"
#include "core/util/json.h"

namespace tavrin::api {

// {"id", "name", "type", "connected"}: a scan's entry, or a simulated device
// just added.
Json listed_device_json(const ble::manager::ListedDevice& device);

// A scan's answer: every entry, in order, each as above.
Json device_list_json(const ble::manager::DeviceList& devices);

}  // namespace tavrin::api
