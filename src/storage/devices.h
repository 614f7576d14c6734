#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "storage/connection_pool.h"

namespace tavrin {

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

// The per-user device store: known devices with their settings, and a few
// preferences, in one SQLite file.
//
// Thread safety: any thread may call any operation at any time. No rows are
// kept in memory: each operation takes an open connection from a small pool
// (or opens one), commits before it returns and gives the connection back,
// and SQLite's file locking serialises writers (waiting up to the busy
// timeout for a lock), also against other processes. Operations of several
// steps are not atomic as a whole: the last write wins.
//
// Failures are logged on "tavrin.storage.devices". Readers then answer an
// empty result or the default; writers pass the failure on, having rolled
// back whatever they had written.
class DeviceStorage {
 public:
  static constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

  // The per-user file (see default_database_path).
  DeviceStorage();
  // Creates the file's directory and the tables, and migrates a `devices`
  // table keyed on the id alone. Throws when the database cannot be opened
  // or initialised.
  explicit DeviceStorage(std::filesystem::path database, std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Inserts the (id, type) row or replaces it; see DeviceToSave for what an
  // existing row keeps.
  void save_device(const DeviceToSave& device) const;

  // Most recently connected first.
  std::vector<SavedDevice> get_devices() const;

  // With a type (non-empty), that row; without, the most recently connected
  // row of the id.
  std::optional<SavedDevice> get_device(std::string_view device_id,
                                        const std::optional<std::string>& device_type = std::nullopt) const;

  // Without a type, every row of the id. No row is no error.
  void remove_device(std::string_view device_id, const std::optional<std::string>& device_type = std::nullopt) const;

  // Puts every member of `settings` (an object) into the stored settings of
  // the (id, type) row, or of every row of the id without a type. Never
  // creates a row; no row is no error.
  void update_device_settings(std::string_view device_id, const Json& settings,
                              const std::optional<std::string>& device_type = std::nullopt) const;

  // Sets last_connected to now for the (id, type) row, or every row of the id.
  void update_last_connected(std::string_view device_id,
                             const std::optional<std::string>& device_type = std::nullopt) const;

  // A stored null is answered as null, not as the default.
  Json get_metadata(std::string_view key, const Json& default_value = nullptr) const;
  void set_metadata(std::string_view key, const Json& value) const;

  ConnectionPreferences get_connection_preferences() const;

  // Stores those of "auto_connect_enabled", "last_trainer_id", "last_hrm_id"
  // and "show_fake_devices" that `changes` has (null is a value; other keys
  // are ignored), one write each: the flags by truthiness, the ids as given.
  // Answers the preferences after the change.
  ConnectionPreferences set_connection_preferences(const Json& changes) const;

  // The silent-link watchdog's threshold, kept beside the preferences as
  // "silent_link_reconnect_s": seconds, 0 for off. A stored value that is
  // not a number of 0 or more reads as never set.
  static constexpr double DEFAULT_SILENT_LINK_RECONNECT_S = 10.0;
  double get_silent_link_reconnect_s() const;
  // Throws std::invalid_argument, writing nothing, for seconds that are not
  // a finite number of 0 or more.
  void set_silent_link_reconnect_s(double seconds) const;

 private:
  void initialise() const;

  std::filesystem::path path_;
  mutable sqlite::ConnectionPool connections_;
};

// devices.db in the per-user data directory: $APPDATA\Tavrin (or
// ~\AppData\Roaming\Tavrin) on Windows, ~/.local/share/Tavrin elsewhere.
// Throws when no home directory can be found.
std::filesystem::path default_database_path();

}  // namespace tavrin
