/*
 * Works out the store changes for the auto-reconnect mark and builds the JSON of a saved device.
 * The two change builders read the view they are given and return a list, so nothing is stored
 * until the caller applies it. device_payload joins the saved row with the manager's live state
 * and the kept calibrations.
 */
#include "api/auto_reconnect_settings.h"

#include <cmath>

#include "api/calibration_json.h"
#include "api/reconnect_status_json.h"
#include "ble/manager/manager.h"
#include "core/runtime/clock.h"
#include "storage/devices.h"

namespace tavrin::api {

std::vector<storage::StoreChange> _set_device_auto_reconnect(const storage::StoreView& saved, const std::string& device_id,
                                                    const std::string& device_type, bool enabled) {
  if (!enabled) return let_go_changes(saved, device_id, device_type);
  return {storage::MergeSettings{device_id, Json{{"auto_connect", true}}, device_type}};
}

std::vector<storage::StoreChange> _clear_auto_reconnect_targets(const storage::StoreView& saved, const std::string& device_type) {
  std::vector<storage::StoreChange> changes;
  // Rows of the type are taken whether or not they carry the mark now.
  for (const auto& row : saved.devices) {
    if (row.type != device_type) continue;
    for (auto& change : _set_device_auto_reconnect(saved, row.id, device_type, false))
      changes.push_back(std::move(change));
  }
  return changes;
}

Json device_payload(ble::manager::BLEDeviceManager& manager, const storage::SavedDevice& row) {
  // Settings that are not an object become an empty one, so the answer's "settings" is an object
  // in either case.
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
  // A missing mark reads as false; a present one goes by truthy, not by being exactly true.
  payload["auto_reconnect"] = auto_connect != settings.end() && truthy(*auto_connect);
  // Once the device has a kept result.
  if (Json kept = kept_calibrations_json(manager.storage().view()->calibrations_of(row.id)); !kept.is_null())
    payload["calibration"] = std::move(kept);
  return payload;
}

Json last_data_age_json(const ble::manager::BLEDeviceManager& manager, const std::string& device_id, bool connected) {
  const auto age = connected ? manager.last_data_age(device_id) : std::nullopt;
  if (!age) return nullptr;
  // To tenths: 12.34 becomes 123.4, rounds to 123 and gives 12.3.
  return std::round(*age * 10.0) / 10.0;
}

}  // namespace tavrin::api
