#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json.h"

// The store's content as values, and the changes made to it. A change is
// applied twice: to the file, in one transaction (devices.cpp), and to the
// copy held in memory, here, so that what a rider asked for shows at once,
// before the file has taken it.
namespace tavrin::storage {

// One stored device: a row of the `devices` table.
struct SavedDevice {
  std::string id;
  std::string name;
  std::string type;
  std::int64_t last_connected = 0;  // seconds since the Unix epoch
  Json settings = Json::object();   // as stored; {} when the row has none
};

// {"id", "name", "type", "last_connected", "settings"}, in that order.
void to_json(Json& out, const SavedDevice& device);

// What save_device writes. A null `settings` or an absent `last_connected`
// keeps the stored row's value; a new row gets {} and the current time.
struct DeviceToSave {
  std::string id;
  std::string name;
  std::string type;
  Json settings = nullptr;
  std::optional<std::int64_t> last_connected = std::nullopt;
};

// The stored preferences, with their defaults where nothing is stored.
struct ConnectionPreferences {
  bool auto_connect_enabled = true;
  Json last_trainer_id = nullptr;  // a device id (kept as given) or null
  Json last_hrm_id = nullptr;
  bool show_fake_devices = false;
};

// {"auto_connect_enabled", "last_trainer_id", "last_hrm_id", "show_fake_devices"}.
void to_json(Json& out, const ConnectionPreferences& preferences);

// The preferences that `metadata(key, default)` gives, with their defaults.
ConnectionPreferences preferences_from(const std::function<Json(std::string_view, const Json&)>& metadata);

// The silent-link watchdog's threshold as stored under
// "silent_link_reconnect_s": a value that is not a number of 0 or more reads
// as never set.
inline constexpr double DEFAULT_SILENT_LINK_RECONNECT_S = 10.0;
double silent_link_reconnect_s_from(const Json& stored);

// The last result of one kind of calibration of a device ("spin_down",
// "zero_offset"), with what the device measured; a value it did not report
// is absent.
struct CalibrationRecord {
  std::string device_id;
  std::string kind;
  std::int64_t at = 0;  // seconds since the Unix epoch
  std::optional<std::int64_t> spin_down_time_ms{};
  std::optional<std::int64_t> zero_offset{};
  std::optional<double> temperature_c{};

  bool operator==(const CalibrationRecord&) const = default;
};

// {"at", "spin_down_time_ms", "zero_offset", "temperature_c"}; absent values
// are left out. The stored form of a record's result.
Json calibration_result_json(const CalibrationRecord& record);
// The record from its stored result; members that are not numbers read as
// absent.
CalibrationRecord calibration_record_from(std::string device_id, std::string kind, const Json& result);

// The store's content held in memory, for readers that must not wait on the
// file: every stored device, most recently connected first (as get_devices
// answers), the metadata table and the preferences it holds.
struct StoreView {
  std::vector<SavedDevice> devices;
  std::map<std::string, Json, std::less<>> metadata;
  ConnectionPreferences preferences;
  // One per device and kind, in no particular order.
  std::vector<CalibrationRecord> calibrations{};

  // The row that get_device would answer: with a type (non-empty), that row;
  // without, the most recently connected row of the id. Null when there is
  // none.
  const SavedDevice* device(std::string_view device_id, std::string_view device_type = {}) const;
  double silent_link_reconnect_s() const;
  // The device's records, by kind.
  std::vector<CalibrationRecord> calibrations_of(std::string_view device_id) const;
};

// ---- Changes ----
// A device type, where one is given, selects the (id, type) row; none (or an
// empty one) selects every row of the id.

// Inserts the row or replaces it (see DeviceToSave); `now` is the time a new
// row gets.
struct SaveDevice {
  DeviceToSave device;
  std::int64_t now = 0;
};
// Puts every member of `settings` (an object) into the stored settings.
struct MergeSettings {
  std::string id;
  Json settings;
  std::optional<std::string> type;
};
// Makes the row the most recently connected: last_connected becomes `at`.
struct TouchConnected {
  std::string id;
  std::optional<std::string> type;
  std::int64_t at = 0;
};
struct SetMetadata {
  std::string key;
  Json value;
};
// Removes the rows; without a type, the device's calibration records too.
struct RemoveDevice {
  std::string id;
  std::optional<std::string> type;
};
// Keeps the record as the last of its device and kind, replacing the one
// before.
struct RecordCalibration {
  CalibrationRecord record;
};
using StoreChange = std::variant<SaveDevice, MergeSettings, TouchConnected, SetMetadata, RemoveDevice, RecordCalibration>;

// The row of `type` or, without one, every row of the id.
bool selects(const std::optional<std::string>& type, const SavedDevice& row, std::string_view id);

// Applies the change to the view as the file would take it. A change the
// file would refuse (settings that are not an object) changes nothing.
void apply_change(StoreView& view, const StoreChange& change);

// Unmarks the device's row of `stored_type` (with none, every row of it)
// and clears the preferences that name it.
std::vector<StoreChange> let_go_changes(const StoreView& saved, const std::string& device_id,
                                        const std::optional<std::string>& stored_type);

// How a failure to write the change is logged: "{what}{subject}: {message}".
struct FailureText {
  std::string_view what;
  std::string subject;
};
FailureText failure_text(const StoreChange& change);

}  // namespace tavrin::storage
