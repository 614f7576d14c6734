#include "storage/devices.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/util/home_directory.h"
#include "storage/connection_pool.h"
#include "storage/sqlite.h"

namespace tavrin {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::channel("tavrin.storage.devices");
  return *logger;
}

// Files written by every earlier version must stay readable: the columns,
// their types and the key are fixed.
constexpr std::string_view DEVICE_COLUMNS =
    "(id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, last_connected INTEGER NOT NULL, settings TEXT, "
    "PRIMARY KEY (id, type))";

constexpr std::string_view SELECT_DEVICES = "SELECT id, name, type, last_connected, settings FROM devices";

std::string create_devices_table(std::string_view table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += table;
  sql += ' ';
  sql += DEVICE_COLUMNS;
  return sql;
}

long process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

void create_tables(sqlite::Connection& db) {
  db.execute(create_devices_table("devices"));
  db.execute("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

// A missing store is built under a name of its own and linked into place
// whole. A file that does not exist yet has nothing for SQLite's journal to
// protect, so the draft is written without one: one sync instead of the
// journal's four, and no half-made devices.db after a crash. Anything that
// goes wrong leaves the ordinary path to create the file (and to report).
void create_if_missing(const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::exists(file, error) || error) return;
  auto draft = file;
  draft += "-new-" + std::to_string(process_id());
  try {
    {
      sqlite::Connection db(draft, std::chrono::milliseconds(0));
      db.execute("PRAGMA journal_mode = OFF");
      db.execute("BEGIN");
      create_tables(db);
      db.execute("COMMIT");
    }
    // Fails when another process has just made the file: that one is used.
    std::filesystem::create_hard_link(draft, file, error);
  } catch (const std::exception&) {
  }
  std::filesystem::remove(draft, error);
}

bool has_type(const std::optional<std::string>& device_type) { return device_type && !device_type->empty(); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(runtime::wall_time())); }

// A bad settings text fails the whole read, so a broken row shows in the log
// instead of silently losing its settings.
SavedDevice read_device(const sqlite::Statement& row) {
  SavedDevice device;
  device.id = row.text(0).value_or("");
  device.name = row.text(1).value_or("");
  device.type = row.text(2).value_or("");
  device.last_connected = row.integer(3);
  const auto settings = row.text(4);
  device.settings = settings && !settings->empty() ? Json::parse(*settings) : Json::object();
  return device;
}

// The rows of the id, or its one row of the type when a type is given.
sqlite::Statement select_rows_of(sqlite::Connection& db, std::string_view device_id,
                                 const std::optional<std::string>& device_type, std::string_view order = "") {
  std::string sql(SELECT_DEVICES);
  if (has_type(device_type)) {
    sql += " WHERE id = ?1 AND type = ?2";
    sql += order;
    return db.prepare(sql, device_id, *device_type);
  }
  sql += " WHERE id = ?1";
  sql += order;
  return db.prepare(sql, device_id);
}

bool column_exists(sqlite::Connection& db, std::string_view table, std::string_view column) {
  auto query = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
  return query.step();
}

// The current table is keyed on (id, type); the older one had a key on the
// id alone or none at all, so no index of it spans two columns.
bool has_composite_index(sqlite::Connection& db, std::string_view table) {
  auto query = db.prepare(
      "SELECT 1 FROM pragma_index_list(?1) AS l WHERE (SELECT count(*) FROM pragma_index_info(l.name)) >= 2", table);
  return query.step();
}

// Runs `body` on a pooled connection inside a write transaction. A failure
// is logged as "{what}{subject}: {message}" and passed on.
template <class Body>
void run_write(sqlite::ConnectionPool& pool, std::string_view what, std::string_view subject, Body&& body) {
  std::optional<sqlite::ConnectionPool::Lease> db;
  try {
    db.emplace(pool.lease());
    sqlite::Transaction transaction(**db);
    body(**db);
    transaction.commit();
  } catch (const std::exception& e) {
    if (db) db->discard_after(e);
    log().error("{}{}: {}", what, subject, e.what());
    throw;
  }
}

// Runs `body` on a pooled connection. A failure is logged as for
// run_write() and answered with `fallback`.
template <class T, class Body>
T run_read(sqlite::ConnectionPool& pool, std::string_view what, std::string_view subject, T fallback, Body&& body) {
  std::optional<sqlite::ConnectionPool::Lease> db;
  try {
    db.emplace(pool.lease());
    return body(**db);
  } catch (const std::exception& e) {
    if (db) db->discard_after(e);
    log().error("{}{}: {}", what, subject, e.what());
    return fallback;
  }
}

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

std::filesystem::path default_database_path() {
#ifdef _WIN32
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return std::filesystem::path(appdata) / "Tavrin" / "devices.db";
  return home_directory() / "AppData" / "Roaming" / "Tavrin" / "devices.db";
#else
  return home_directory() / ".local" / "share" / "Tavrin" / "devices.db";
#endif
}

DeviceStorage::DeviceStorage() : DeviceStorage(default_database_path()) {}

DeviceStorage::DeviceStorage(std::filesystem::path database, std::chrono::milliseconds busy_timeout)
    : path_(std::move(database)), connections_(path_, busy_timeout) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  create_if_missing(path_);
  initialise();
}

void DeviceStorage::initialise() const {
  // One transaction: the copy, the drop and the rename land together or
  // not at all, and an interrupted migration simply runs again next time.
  run_write(connections_, "Failed to initialize database", "", [](sqlite::Connection& db) {
    if (column_exists(db, "devices", "id") && !has_composite_index(db, "devices")) {
      log().info("Migrating devices table to composite (id, type) primary key");
      db.execute(create_devices_table("devices_new"));
      // OR IGNORE skips rows that repeat an (id, type) pair or hold a null
      // where the new table allows none.
      db.execute(
          "INSERT OR IGNORE INTO devices_new (id, name, type, last_connected, settings) "
          "SELECT id, name, type, last_connected, settings FROM devices");
      db.execute("DROP TABLE devices");
      db.execute("ALTER TABLE devices_new RENAME TO devices");
    }
    create_tables(db);
  });
}

void DeviceStorage::save_device(const DeviceToSave& device) const {
  const auto existing = get_device(device.id, device.type);
  const Json& settings = !device.settings.is_null() ? device.settings
                         : existing                 ? existing->settings
                                                    : Json::object();
  const std::int64_t last_connected = device.last_connected ? *device.last_connected
                                      : existing            ? existing->last_connected
                                                            : now_seconds();
  run_write(connections_, "Failed to save device ", device.name, [&](sqlite::Connection& db) {
    db.prepare("INSERT OR REPLACE INTO devices (id, name, type, last_connected, settings) VALUES (?1, ?2, ?3, ?4, ?5)",
               device.id, device.name, device.type, last_connected, dump_written(settings))
        .run();
  });
}

std::vector<SavedDevice> DeviceStorage::get_devices() const {
  return run_read(connections_, "Failed to get devices", "", std::vector<SavedDevice>{}, [](sqlite::Connection& db) {
    std::vector<SavedDevice> devices;
    auto rows = db.prepare(std::string(SELECT_DEVICES) + " ORDER BY last_connected DESC");
    while (rows.step()) devices.push_back(read_device(rows));
    return devices;
  });
}

std::optional<SavedDevice> DeviceStorage::get_device(std::string_view device_id,
                                                     const std::optional<std::string>& device_type) const {
  return run_read(connections_, "Failed to get device ", device_id, std::optional<SavedDevice>{},
                  [&](sqlite::Connection& db) -> std::optional<SavedDevice> {
                    auto rows = select_rows_of(db, device_id, device_type, " ORDER BY last_connected DESC LIMIT 1");
                    if (!rows.step()) return std::nullopt;
                    return read_device(rows);
                  });
}

void DeviceStorage::remove_device(std::string_view device_id, const std::optional<std::string>& device_type) const {
  run_write(connections_, "Failed to remove device ", device_id, [&](sqlite::Connection& db) {
    if (has_type(device_type))
      db.prepare("DELETE FROM devices WHERE id = ?1 AND type = ?2", device_id, *device_type).run();
    else
      db.prepare("DELETE FROM devices WHERE id = ?1", device_id).run();
  });
}

void DeviceStorage::update_device_settings(std::string_view device_id, const Json& settings,
                                           const std::optional<std::string>& device_type) const {
  // The rows are read inside the write transaction: two merges at once both
  // land, and a row that cannot be read fails the update instead of being
  // skipped as if it did not exist.
  run_write(connections_, "Failed to update settings for device ", device_id, [&](sqlite::Connection& db) {
    if (!settings.is_object()) throw std::invalid_argument("settings must be a JSON object");
    std::vector<SavedDevice> rows;
    auto query = select_rows_of(db, device_id, device_type);
    while (query.step()) rows.push_back(read_device(query));
    for (const auto& row : rows) {
      Json merged = row.settings.is_object() ? row.settings : Json::object();
      for (const auto& [key, value] : settings.items()) merged[key] = value;
      db.prepare("UPDATE devices SET settings = ?1 WHERE id = ?2 AND type = ?3", dump_written(merged), row.id,
                 row.type)
          .run();
    }
  });
}

void DeviceStorage::update_last_connected(std::string_view device_id,
                                          const std::optional<std::string>& device_type) const {
  run_write(connections_, "Failed to update last connected time for device ", device_id, [&](sqlite::Connection& db) {
    if (has_type(device_type))
      db.prepare("UPDATE devices SET last_connected = ?1 WHERE id = ?2 AND type = ?3", now_seconds(), device_id,
                 *device_type)
          .run();
    else
      db.prepare("UPDATE devices SET last_connected = ?1 WHERE id = ?2", now_seconds(), device_id).run();
  });
}

Json DeviceStorage::get_metadata(std::string_view key, const Json& default_value) const {
  return run_read(connections_, "Failed to get metadata ", key, default_value, [&](sqlite::Connection& db) {
    auto row = db.prepare("SELECT value FROM metadata WHERE key = ?1", key);
    if (!row.step()) return default_value;
    return Json::parse(row.text(0).value_or(""));
  });
}

void DeviceStorage::set_metadata(std::string_view key, const Json& value) const {
  run_write(connections_, "Failed to set metadata ", key, [&](sqlite::Connection& db) {
    db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)", key, dump_written(value)).run();
  });
}

ConnectionPreferences DeviceStorage::get_connection_preferences() const {
  ConnectionPreferences preferences;
  preferences.auto_connect_enabled = truthy(get_metadata("auto_connect_enabled", true));
  preferences.last_trainer_id = get_metadata("last_trainer_id");
  preferences.last_hrm_id = get_metadata("last_hrm_id");
  preferences.show_fake_devices = truthy(get_metadata("show_fake_devices", false));
  return preferences;
}

ConnectionPreferences DeviceStorage::set_connection_preferences(const Json& changes) const {
  auto preferences = get_connection_preferences();
  const auto given = [&](const char* key) -> const Json* {
    if (!changes.is_object()) return nullptr;
    const auto member = changes.find(key);
    return member == changes.end() ? nullptr : &*member;
  };
  // Each value is its own write: when one fails, those before it stay.
  if (const Json* value = given("auto_connect_enabled")) {
    preferences.auto_connect_enabled = truthy(*value);
    set_metadata("auto_connect_enabled", preferences.auto_connect_enabled);
  }
  if (const Json* value = given("last_trainer_id")) {
    preferences.last_trainer_id = *value;
    set_metadata("last_trainer_id", *value);
  }
  if (const Json* value = given("last_hrm_id")) {
    preferences.last_hrm_id = *value;
    set_metadata("last_hrm_id", *value);
  }
  if (const Json* value = given("show_fake_devices")) {
    preferences.show_fake_devices = truthy(*value);
    set_metadata("show_fake_devices", preferences.show_fake_devices);
  }
  return preferences;
}

double DeviceStorage::get_silent_link_reconnect_s() const {
  const Json seconds = get_metadata("silent_link_reconnect_s");
  if (seconds.is_number() && std::isfinite(seconds.get<double>()) && seconds.get<double>() >= 0)
    return seconds.get<double>();
  return DEFAULT_SILENT_LINK_RECONNECT_S;
}

void DeviceStorage::set_silent_link_reconnect_s(double seconds) const {
  if (!std::isfinite(seconds) || seconds < 0)
    throw std::invalid_argument("silent_link_reconnect_s must be a number of seconds, 0 or more");
  set_metadata("silent_link_reconnect_s", seconds);
}

}  // namespace tavrin
