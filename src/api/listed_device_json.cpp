/*
 * Turns device records into JSON objects, and a device list into an array in the same order.
 */
#include "api/listed_device_json.h"

namespace tavrin::api {

Json listed_device_json(const ble::manager::ListedDevice& device) {
  return Json{{"id", device.id}, {"name", device.name}, {"type", device.type}, {"connected", device.connected}};
}

Json device_list_json(const ble::manager::DeviceList& devices) {
  // Starts as an array so that no devices gives [], not null.
  Json list = Json::array();
  for (const auto& device : devices) list.push_back(listed_device_json(device));
  return list;
}

}  // namespace tavrin::api
