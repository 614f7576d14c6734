/*
 * Stores the auto_connect mark of saved devices and builds the JSON view of a row. The three
 * writers end in DeviceStorage::update_device_settings with a one-key object, while device_payload
 * joins the row it is given with the manager's live state. It does not read the row again, so a
 * caller that has just changed a mark must fetch the row anew first.
 */
#include "api/auto_reconnect_settings.h"

#include <cmath>

#include "api/reconnect_status.h"
#include "ble/manager/manager.h"
#include "core/runtime/clock.h"
#include "storage/devices.h"

namespace tavrin::api {

void _set_device_auto_reconnect(DeviceStorage& storage, const std::string& device_id,
                                const std::string& device_type, bool enabled) {
  storage.update_device_settings(device_id, Json{{"auto_connect", enabled}}, device_type);
}

void _clear_auto_reconnect_for_device(DeviceStorage& storage, const std::string& device_id,
                                      const std::optional<std::string>& device_type) {
  storage.update_device_settings(device_id, Json{{"auto_connect", false}}, device_type);
}

void _clear_auto_reconnect_targets(DeviceStorage& storage, const std::string& device_type) {
  for (const auto& row : storage.get_devices())
    if (row.type == device_type) _set_device_auto_reconnect(storage, row.id, device_type, false);
}

Json device_payload(BLEDeviceManager& manager, const SavedDevice& row) {
  // Settings that are not an object are shown as {}, so the lookup below has an object to search.
  const Json settings = row.settings.is_object() ? row.settings : Json::object();
  const auto auto_connect = settings.find("auto_connect");
  Json payload = Json::object();
  payload["id"] = row.id;
  payload["name"] = row.name;
  payload["type"] = row.type;
  const bool connected = manager.has_client(row.id) || manager.has_controller(row.id);
  payload["connected"] = connected;
  const auto status = manager.get_reconnect_status(row.id);
  payload["connection_status"] = status ? reconnect_status_json(*status, runtime::wall_time()) : Json(nullptr);
  payload["last_data_age_s"] = last_data_age_json(manager, row.id, connected);
  payload["settings"] = settings;
  payload["auto_reconnect"] = auto_connect != settings.end() && truthy(*auto_connect);
  return payload;
}

Json last_data_age_json(const BLEDeviceManager& manager, const std::string& device_id, bool connected) {
  const auto age = connected ? manager.last_data_age(device_id) : std::nullopt;
  if (!age) return nullptr;
  // Scaling by ten around the rounding keeps one decimal: 12.34 becomes 123.4, then 123, then
  // 12.3.
  return std::round(*age * 10.0) / 10.0;
}

}  // namespace tavrin::api
