/*
 * Applies store changes to the in-memory view and converts its records to and from JSON.
 * apply_change visits the variant with Apply, which edits the devices, metadata or calibrations in
 * place, then restores what is derived from them: the device order after a save or touch, the
 * preferences after a metadata write. The lookups rely on that order, since the first row that
 * matches an id is taken as the most recent. Nothing here locks, so callers must keep a view from
 * being read while it is changed.
 */
#include "storage/store_view.h"

#include <algorithm>
#include <cmath>

namespace tavrin::storage {
namespace {

// Stable, so rows with equal times keep their relative order and a lookup by id alone doesn't
// switch between them.
void sort_most_recent_first(std::vector<SavedDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const SavedDevice& a, const SavedDevice& b) { return a.last_connected > b.last_connected; });
}

// The default stands in only for a missing key; a stored null comes back as null.
Json metadata_of(const StoreView& view, std::string_view key, const Json& default_value) {
  const auto found = view.metadata.find(key);
  return found == view.metadata.end() ? default_value : found->second;
}

struct Apply {
  StoreView& view;

  void operator()(const SaveDevice& change) const {
    const auto& device = change.device;
    auto existing = std::find_if(view.devices.begin(), view.devices.end(), [&](const SavedDevice& row) {
      return row.id == device.id && row.type == device.type;
    });
    SavedDevice row{device.id, device.name, device.type, change.now, Json::object()};
    // Values are layered: new-row defaults, then the stored row, then whatever the change gives.
    // With a stored time of 100 and `now` 500, a save without last_connected keeps 100, while a
    // new row gets 500. The name is always taken from the change.
    if (existing != view.devices.end()) {
      row.settings = existing->settings;
      row.last_connected = existing->last_connected;
    }
    // Null means "keep"; an empty object is a value and replaces the stored settings.
    if (!device.settings.is_null()) row.settings = device.settings;
    if (device.last_connected) row.last_connected = *device.last_connected;
    if (existing != view.devices.end()) *existing = std::move(row);
    else view.devices.push_back(std::move(row));
    sort_most_recent_first(view.devices);
  }

  void operator()(const MergeSettings& change) const {
    if (!change.settings.is_object()) return;
    for (auto& row : view.devices) {
      if (!selects(change.type, row, change.id)) continue;
      // Stored settings of another kind, such as null or an array, are dropped here, because
      // members can only be set on an object.
      if (!row.settings.is_object()) row.settings = Json::object();
      // The merge is one level deep: a nested object replaces the stored one whole, and a null
      // value is stored rather than removing the key.
      for (const auto& [key, value] : change.settings.items()) row.settings[key] = value;
    }
  }

  void operator()(const TouchConnected& change) const {
    for (auto& row : view.devices)
      if (selects(change.type, row, change.id)) row.last_connected = change.at;
    // Sorted once after the loop, as one change may touch several rows and sorting inside it would
    // move rows under the iteration.
    sort_most_recent_first(view.devices);
  }

  void operator()(const SetMetadata& change) const {
    view.metadata.insert_or_assign(change.key, change.value);
    // Rebuilt from the whole map, so the new value must already be in it.
    view.preferences = preferences_from(
        [this](std::string_view key, const Json& default_value) { return metadata_of(view, key, default_value); });
  }

  void operator()(const RemoveDevice& change) const {
    std::erase_if(view.devices, [&](const SavedDevice& row) { return selects(change.type, row, change.id); });
    // Calibration records carry no type, so removing a single (id, type) row leaves them for other
    // rows of the same id.
    if (!change.type || change.type->empty())
      std::erase_if(view.calibrations, [&](const CalibrationRecord& r) { return r.device_id == change.id; });
  }

  void operator()(const RecordCalibration& change) const {
    const auto& record = change.record;
    // Erasing before appending keeps one record per device and kind.
    std::erase_if(view.calibrations, [&](const CalibrationRecord& r) {
      return r.device_id == record.device_id && r.kind == record.kind;
    });
    view.calibrations.push_back(record);
  }
};

// Each `what` views a string literal, so it stays valid after the change is gone; the subject is a
// copy.
struct Describe {
  FailureText operator()(const SaveDevice& change) const { return {"Failed to save device ", change.device.name}; }
  FailureText operator()(const MergeSettings& change) const {
    return {"Failed to update settings for device ", change.id};
  }
  FailureText operator()(const TouchConnected& change) const {
    return {"Failed to update last connected time for device ", change.id};
  }
  FailureText operator()(const SetMetadata& change) const { return {"Failed to set metadata ", change.key}; }
  FailureText operator()(const RemoveDevice& change) const { return {"Failed to remove device ", change.id}; }
  FailureText operator()(const RecordCalibration& change) const {
    return {"Failed to keep the calibration of device ", change.record.device_id};
  }
};

}  // namespace

void to_json(Json& out, const SavedDevice& device) {
  out = Json::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["type"] = device.type;
  out["last_connected"] = device.last_connected;
  out["settings"] = device.settings;
}

void to_json(Json& out, const ConnectionPreferences& preferences) {
  out = Json::object();
  out["auto_connect_enabled"] = preferences.auto_connect_enabled;
  out["last_trainer_id"] = preferences.last_trainer_id;
  out["last_hrm_id"] = preferences.last_hrm_id;
  out["show_fake_devices"] = preferences.show_fake_devices;
}

ConnectionPreferences preferences_from(const std::function<Json(std::string_view, const Json&)>& metadata) {
  ConnectionPreferences preferences;
  preferences.auto_connect_enabled = truthy(metadata("auto_connect_enabled", true));
  // The ids are taken as stored, without checking their kind or that such a device exists.
  preferences.last_trainer_id = metadata("last_trainer_id", nullptr);
  preferences.last_hrm_id = metadata("last_hrm_id", nullptr);
  preferences.show_fake_devices = truthy(metadata("show_fake_devices", false));
  return preferences;
}

double silent_link_reconnect_s_from(const Json& stored) {
  // The kind is tested first because get<double>() throws on a string or null. Zero is accepted as
  // a threshold; -1 or a non-finite number gives the default of 10.
  if (stored.is_number() && std::isfinite(stored.get<double>()) && stored.get<double>() >= 0)
    return stored.get<double>();
  return DEFAULT_SILENT_LINK_RECONNECT_S;
}

// The pointer refers into `devices`, so any change that adds, removes or reorders rows can
// invalidate it or leave it on another row.
const SavedDevice* StoreView::device(std::string_view device_id, std::string_view device_type) const {
  for (const auto& row : devices)
    if (row.id == device_id && (device_type.empty() || row.type == device_type)) return &row;
  return nullptr;
}

double StoreView::silent_link_reconnect_s() const {
  return silent_link_reconnect_s_from(metadata_of(*this, "silent_link_reconnect_s", nullptr));
}

std::vector<CalibrationRecord> StoreView::calibrations_of(std::string_view device_id) const {
  std::vector<CalibrationRecord> out;
  for (const auto& record : calibrations)
    if (record.device_id == device_id) out.push_back(record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
  return out;
}

Json calibration_result_json(const CalibrationRecord& record) {
  Json out = Json::object();
  out["at"] = record.at;
  // Tests presence, not value: a measured 0 is written.
  if (record.spin_down_time_ms) out["spin_down_time_ms"] = *record.spin_down_time_ms;
  if (record.zero_offset) out["zero_offset"] = *record.zero_offset;
  if (record.temperature_c) out["temperature_c"] = *record.temperature_c;
  return out;
}

CalibrationRecord calibration_record_from(std::string device_id, std::string kind, const Json& result) {
  CalibrationRecord record{std::move(device_id), std::move(kind)};
  if (!result.is_object()) return record;
  // Only integers count: 12.5 or "12" reads as absent. The temperature below takes any number.
  const auto whole = [&](const char* key) -> std::optional<std::int64_t> {
    const auto found = result.find(key);
    if (found == result.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  record.at = whole("at").value_or(0);
  record.spin_down_time_ms = whole("spin_down_time_ms");
  record.zero_offset = whole("zero_offset");
  if (const auto t = result.find("temperature_c"); t != result.end() && t->is_number()) record.temperature_c = t->get<double>();
  return record;
}

bool selects(const std::optional<std::string>& type, const SavedDevice& row, std::string_view id) {
  return row.id == id && (!type || type->empty() || row.type == *type);
}

void apply_change(StoreView& view, const StoreChange& change) { std::visit(Apply{view}, change); }

// Only builds the list; the caller has to apply it. For a device that is the last trainer but not
// the last heart rate monitor, it holds two changes: the settings merge and the clearing of
// last_trainer_id. A null preference equals no id, so it adds nothing.
std::vector<StoreChange> let_go_changes(const StoreView& saved, const std::string& device_id,
                                        const std::optional<std::string>& stored_type) {
  std::vector<StoreChange> changes{MergeSettings{device_id, Json{{"auto_connect", false}}, stored_type}};
  if (saved.preferences.last_trainer_id == device_id) changes.push_back(SetMetadata{"last_trainer_id", nullptr});
  if (saved.preferences.last_hrm_id == device_id) changes.push_back(SetMetadata{"last_hrm_id", nullptr});
  return changes;
}

FailureText failure_text(const StoreChange& change) { return std::visit(Describe{}, change); }

}  // namespace tavrin::storage
