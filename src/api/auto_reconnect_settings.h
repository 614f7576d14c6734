#pragma once
#include <optional>
#include <string>

#include "core/util/json.h"

namespace tavrin {
class DeviceStorage;
class BLEDeviceManager;
struct SavedDevice;
}  // namespace tavrin

namespace tavrin::api {

// The per-device auto-reconnect mark ("auto_connect" in the settings). Each
// runs on the calling thread against the store and lets a store failure pass.
void _set_device_auto_reconnect(DeviceStorage& storage, const std::string& device_id,
                                const std::string& device_type, bool enabled);
// With no type, every row of the id.
void _clear_auto_reconnect_for_device(DeviceStorage& storage, const std::string& device_id,
                                      const std::optional<std::string>& device_type);
void _clear_auto_reconnect_targets(DeviceStorage& storage, const std::string& device_type);

// A saved row with its live state, as the API shows it.
Json device_payload(BLEDeviceManager& manager, const SavedDevice& row);

// "last_data_age_s" of a connected device: seconds since its last
// measurement, to a tenth, or null before its first one (and when it is not
// connected).
Json last_data_age_json(const BLEDeviceManager& manager, const std::string& device_id, bool connected);

}  // namespace tavrin::api
