#pragma once
#include <string>
#include <vector>

#include "core/util/json.h"
#include "storage/store_view.h"

namespace tavrin::ble::manager {
class BLEDeviceManager;
}  // namespace tavrin::ble::manager

namespace tavrin::api {

// The store changes that set the per-device auto-reconnect mark
// ("auto_connect" in the settings) of one row, or clear it on every row of a
// type. Clearing a mark also clears the remembered last trainer or monitor
// when it names the device: a start-up would make that a mark again.
std::vector<storage::StoreChange> _set_device_auto_reconnect(const storage::StoreView& saved, const std::string& device_id,
                                                    const std::string& device_type, bool enabled);
std::vector<storage::StoreChange> _clear_auto_reconnect_targets(const storage::StoreView& saved, const std::string& device_type);

// A saved row with its live state, as the API shows it.
Json device_payload(ble::manager::BLEDeviceManager& manager, const storage::SavedDevice& row);

// "last_data_age_s" of a connected device: seconds since its last
// measurement, to a tenth, or null before its first one (and when it is not
// connected).
Json last_data_age_json(const ble::manager::BLEDeviceManager& manager, const std::string& device_id, bool connected);

}  // namespace tavrin::api
