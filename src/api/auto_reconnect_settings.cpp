#include "api/auto_reconnect_settings.h"

#include "ble/manager/manager.h"
#include "storage/devices.h"

namespace tavrin::api {

void _set_device_auto_reconnect(DeviceStorage& storage, const std::string& device_id,
                                const std::string& device_type, bool enabled) {
  storage.update_device_settings(device_id, Json{{"auto_connect", enabled}}, device_type);
}

void _clear_auto_reconnect_targets(DeviceStorage& storage, const std::string& device_type) {
  for (const auto& row : storage.get_devices())
    if (row.type == device_type) _set_device_auto_reconnect(storage, row.id, device_type, false);
}

Json device_payload(BLEDeviceManager& manager, const SavedDevice& row) {
  const Json settings = row.settings.is_object() ? row.settings : Json::object();
  const auto auto_connect = settings.find("auto_connect");
  Json payload = Json::object();
  payload["id"] = row.id;
  payload["name"] = row.name;
  payload["type"] = row.type;
  payload["connected"] = manager.has_client(row.id) || manager.has_controller(row.id);
  payload["connection_status"] = manager.get_reconnect_status(row.id);
  payload["settings"] = settings;
  payload["auto_reconnect"] = auto_connect != settings.end() && truthy(*auto_connect);
  return payload;
}

}  // namespace tavrin::api
