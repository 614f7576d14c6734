#include "storage/devices.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/util/process.h"
#include "storage/connection_pool.h"
#include "storage/sqlite.h"

namespace tavrin::storage {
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

// The last calibration result of each device and kind, as JSON text. Made
// by the first write that needs it, so that a store without calibrations
// stays as every earlier version wrote it.
void create_calibrations_if_missing(sqlite::Connection& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS calibrations (device_id TEXT NOT NULL, kind TEXT NOT NULL, result TEXT NOT NULL, "
      "PRIMARY KEY (device_id, kind))");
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

std::vector<SavedDevice> select_devices(sqlite::Connection& db) {
  std::vector<SavedDevice> devices;
  auto rows = db.prepare(std::string(SELECT_DEVICES) + " ORDER BY last_connected DESC");
  while (rows.step()) devices.push_back(read_device(rows));
  return devices;
}

Json select_metadata(sqlite::Connection& db, std::string_view key, const Json& default_value) {
  auto row = db.prepare("SELECT value FROM metadata WHERE key = ?1", key);
  if (!row.step()) return default_value;
  return Json::parse(row.text(0).value_or(""));
}

// A value that is not JSON is left out, as get_metadata answers the default
// for it.
StoreView read_view(sqlite::Connection& db) {
  StoreView view;
  view.devices = select_devices(db);
  auto rows = db.prepare("SELECT key, value FROM metadata");
  while (rows.step()) {
    Json value = Json::parse(rows.text(1).value_or(""), nullptr, false);
    if (!value.is_discarded()) view.metadata.insert_or_assign(rows.text(0).value_or(""), std::move(value));
  }
  view.preferences = preferences_from([&](std::string_view key, const Json& default_value) {
    const auto found = view.metadata.find(key);
    return found == view.metadata.end() ? default_value : found->second;
  });
  // No table until the first calibration is kept.
  if (!column_exists(db, "calibrations", "device_id")) return view;
  auto records = db.prepare("SELECT device_id, kind, result FROM calibrations");
  while (records.step())
    view.calibrations.push_back(calibration_record_from(records.text(0).value_or(""), records.text(1).value_or(""),
                                                        Json::parse(records.text(2).value_or(""), nullptr, false)));
  return view;
}

// ---- One change, written inside the caller's transaction ----

struct WriteChange {
  sqlite::Connection& db;

  void operator()(const SaveDevice& change) const {
    const auto& device = change.device;
    // A row whose settings cannot be read is saved afresh.
    std::optional<SavedDevice> existing;
    auto rows = select_rows_of(db, device.id, device.type);
    try {
      if (rows.step()) existing = read_device(rows);
    } catch (const Json::exception&) {
    }
    const Json& settings = !device.settings.is_null() ? device.settings
                           : existing                 ? existing->settings
                                                      : Json::object();
    const std::int64_t last_connected = device.last_connected ? *device.last_connected
                                        : existing            ? existing->last_connected
                                                              : change.now;
    db.prepare("INSERT OR REPLACE INTO devices (id, name, type, last_connected, settings) VALUES (?1, ?2, ?3, ?4, ?5)",
               device.id, device.name, device.type, last_connected, dump_written(settings))
        .run();
  }

  // The rows are read inside the write transaction: two merges at once both
  // land, and a row that cannot be read fails the update instead of being
  // skipped as if it did not exist.
  void operator()(const MergeSettings& change) const {
    if (!change.settings.is_object()) throw std::invalid_argument("settings must be a JSON object");
    std::vector<SavedDevice> rows;
    auto query = select_rows_of(db, change.id, change.type);
    while (query.step()) rows.push_back(read_device(query));
    for (const auto& row : rows) {
      Json merged = row.settings.is_object() ? row.settings : Json::object();
      for (const auto& [key, value] : change.settings.items()) merged[key] = value;
      db.prepare("UPDATE devices SET settings = ?1 WHERE id = ?2 AND type = ?3", dump_written(merged), row.id,
                 row.type)
          .run();
    }
  }

  void operator()(const TouchConnected& change) const {
    if (has_type(change.type))
      db.prepare("UPDATE devices SET last_connected = ?1 WHERE id = ?2 AND type = ?3", change.at, change.id,
                 *change.type)
          .run();
    else
      db.prepare("UPDATE devices SET last_connected = ?1 WHERE id = ?2", change.at, change.id).run();
  }

  void operator()(const SetMetadata& change) const {
    db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)", change.key, dump_written(change.value))
        .run();
  }

  void operator()(const RemoveDevice& change) const {
    if (has_type(change.type)) {
      db.prepare("DELETE FROM devices WHERE id = ?1 AND type = ?2", change.id, *change.type).run();
    } else {
      db.prepare("DELETE FROM devices WHERE id = ?1", change.id).run();
      create_calibrations_if_missing(db);
      db.prepare("DELETE FROM calibrations WHERE device_id = ?1", change.id).run();
    }
  }

  void operator()(const RecordCalibration& change) const {
    const auto& record = change.record;
    create_calibrations_if_missing(db);
    db.prepare("INSERT OR REPLACE INTO calibrations (device_id, kind, result) VALUES (?1, ?2, ?3)", record.device_id,
               record.kind, dump_written(calibration_result_json(record)))
        .run();
  }
};

// A file that is missing, or that a connection opened after it went missing
// has left empty, holds none of the store.
bool file_is_lost(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? !std::filesystem::exists(file, error) : size == 0;
}

// A view that cannot be read leaves the last one in place: that is logged as
// the read of the devices it is.
void log_unread_view(const std::exception& failure) { log().error("Failed to get devices: {}", failure.what()); }

// Runs `body` on a pooled connection. A failure is logged as
// "{what}{subject}: {message}" and answered with `fallback`.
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

template <class Body>
void DeviceStorage::write(std::string_view what, std::string_view subject, Body&& body) const {
  std::optional<sqlite::ConnectionPool::Lease> db;
  try {
    db.emplace(connections_.lease());
    sqlite::Transaction transaction(**db);
    // Holding the write lock, this is the only writer of the file until the
    // commit; the lock below keeps the next one from publishing its view
    // before this one does.
    const std::lock_guard order(publishing_);
    body(**db);
    std::optional<StoreView> view;
    try {
      view = read_view(**db);
    } catch (const std::exception& e) {
      // A row that cannot be read fails the readers that meet it, never a
      // write.
      log_unread_view(e);
    }
    transaction.commit();
    if (view) publish(std::move(*view));
  } catch (const std::exception& e) {
    if (db) db->discard_after(e);
    log().error("{}{}: {}", what, subject, e.what());
    throw;
  }
}

void DeviceStorage::publish(StoreView view) const {
  const std::lock_guard lock(view_mutex_);
  filed_ = std::move(view);
  compose_locked();
}

void DeviceStorage::compose() const {
  const std::lock_guard lock(view_mutex_);
  compose_locked();
}

// Under view_mutex_: whoever changed the file's view or the queue last
// composes from both as they are then, so the last view out is current.
void DeviceStorage::compose_locked() const {
  auto composed = std::make_shared<StoreView>(filed_);
  queue_.each([&](const StoreChange& change) { apply_change(*composed, change); });
  view_ = std::move(composed);
}

void DeviceStorage::write_changes(const std::vector<StoreChange>& changes) const {
  if (changes.empty()) return;
  const auto text = failure_text(changes.front());
  write(text.what, text.subject, [&](sqlite::Connection& db) {
    for (const auto& change : changes) std::visit(WriteChange{db}, change);
  });
}

void DeviceStorage::queue(WriteQueue::Write write) const {
  const bool start = queue_.push(std::move(write));
  if (start) net::co_spawn(thread_->executor(), drain(), net::detached);
}

void DeviceStorage::submit(std::vector<StoreChange> changes) const {
  queue({std::move(changes), WriteQueue::OnFailure::retry, {}});
}

net::awaitable<void> DeviceStorage::commit(std::vector<StoreChange> changes) const {
  auto start = [this, changes = std::move(changes)](WriteQueue::Done finish) mutable {
    queue({std::move(changes), WriteQueue::OnFailure::refuse, std::move(finish)});
  };
  co_await runtime::until_finished(std::move(start));
}

net::awaitable<void> DeviceStorage::drain() const {
  net::steady_timer pause(co_await net::this_coro::executor);
  auto wait = FIRST_RETRY;
  while (auto changes = queue_.head()) {
    bool retry = false;
    try {
      restore_if_lost();
      write_changes(*changes);
      queue_.landed();
      wait = FIRST_RETRY;
    } catch (const sqlite::Error& e) {
      retry = queue_.failed(std::current_exception(), e.what(), !e.may_pass_later());
    } catch (const std::exception& e) {
      // Not the file's doing (a row that cannot be read, a bad value): the
      // write can never land. The failure is logged where it happened.
      retry = queue_.failed(std::current_exception(), e.what(), true);
    }
    if (!retry) continue;
    pause.expires_after(wait);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    wait = std::min(wait * 2, LAST_RETRY);
  }
}

void DeviceStorage::restore_if_lost() const {
  if (!file_is_lost(path_)) return;
  log().warn("The device store {} is gone; writing it anew from memory", path_.string());
  StoreView known;
  {
    const std::lock_guard lock(view_mutex_);
    known = filed_;
  }
  std::vector<StoreChange> changes;
  for (const auto& row : known.devices) {
    const DeviceToSave whole{row.id, row.name, row.type, row.settings, row.last_connected};
    changes.push_back(SaveDevice{whole, row.last_connected});
  }
  for (const auto& [key, value] : known.metadata) changes.push_back(SetMetadata{key, value});
  for (const auto& record : known.calibrations) changes.push_back(RecordCalibration{record});
  // The tables and what they held in one transaction: the view never shows
  // the store empty in between.
  create_if_missing(path_);
  write("Failed to write the device store anew", "", [&](sqlite::Connection& db) {
    create_tables(db);
    for (const auto& change : changes) std::visit(WriteChange{db}, change);
  });
}

void DeviceStorage::refresh_soon() const {
  if (refresh_queued_.exchange(true)) return;
  net::post(thread_->executor(), [this] {
    refresh_queued_ = false;
    refresh_view();
  });
}

DeviceStorage::Backlog DeviceStorage::backlog() const { return {queue_.size(), queue_.error()}; }

bool DeviceStorage::flush(std::chrono::milliseconds limit) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  return queue_.wait_empty(limit);
}

std::shared_ptr<const StoreView> DeviceStorage::view() const {
  const std::lock_guard lock(view_mutex_);
  return view_;
}

void DeviceStorage::refresh_view() const {
  TAVRIN_ASSERT_MAY_BLOCK();
  const std::lock_guard order(publishing_);
  std::optional<sqlite::ConnectionPool::Lease> db;
  try {
    db.emplace(connections_.lease());
    sqlite::Transaction reading(**db, sqlite::Transaction::Kind::read);
    auto view = read_view(**db);
    reading.commit();
    publish(std::move(view));
  } catch (const std::exception& e) {
    if (db) db->discard_after(e);
    log_unread_view(e);
  }
}

DeviceStorage::DeviceStorage() : DeviceStorage(default_database_path()) {}

DeviceStorage::DeviceStorage(std::filesystem::path database, std::chrono::milliseconds busy_timeout)
    : path_(std::move(database)),
      connections_(path_, busy_timeout),
      queue_([this] { compose(); }),
      view_(std::make_shared<const StoreView>()),
      thread_(std::make_unique<runtime::Loop>("store", runtime::ThreadKind::may_block)) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  create_if_missing(path_);
  initialise();
}

void DeviceStorage::initialise() const {
  // One transaction: the copy, the drop and the rename land together or
  // not at all, and an interrupted migration simply runs again next time.
  write("Failed to initialize database", "", [](sqlite::Connection& db) {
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

std::int64_t DeviceStorage::now() { return now_seconds(); }

DeviceStorage::~DeviceStorage() {
  if (!queue_.wait_empty(std::chrono::seconds(2)))
    log().error("Device store closed with {} write(s) not written: {}", queue_.size(), queue_.error().value_or(""));
}

void DeviceStorage::save_device(const DeviceToSave& device) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  write_changes({SaveDevice{device, now_seconds()}});
}

std::vector<SavedDevice> DeviceStorage::get_devices() const {
  TAVRIN_ASSERT_MAY_BLOCK();
  return run_read(connections_, "Failed to get devices", "", std::vector<SavedDevice>{}, select_devices);
}

std::optional<SavedDevice> DeviceStorage::get_device(std::string_view device_id,
                                                     const std::optional<std::string>& device_type) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  return run_read(connections_, "Failed to get device ", device_id, std::optional<SavedDevice>{},
                  [&](sqlite::Connection& db) -> std::optional<SavedDevice> {
                    auto rows = select_rows_of(db, device_id, device_type, " ORDER BY last_connected DESC LIMIT 1");
                    if (!rows.step()) return std::nullopt;
                    return read_device(rows);
                  });
}

void DeviceStorage::remove_device(std::string_view device_id, const std::optional<std::string>& device_type) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  write_changes({RemoveDevice{std::string(device_id), device_type}});
}

void DeviceStorage::update_device_settings(std::string_view device_id, const Json& settings,
                                           const std::optional<std::string>& device_type) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  write_changes({MergeSettings{std::string(device_id), settings, device_type}});
}

void DeviceStorage::update_last_connected(std::string_view device_id,
                                          const std::optional<std::string>& device_type) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  write_changes({TouchConnected{std::string(device_id), device_type, now_seconds()}});
}

Json DeviceStorage::get_metadata(std::string_view key, const Json& default_value) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  return run_read(connections_, "Failed to get metadata ", key, default_value,
                  [&](sqlite::Connection& db) { return select_metadata(db, key, default_value); });
}

void DeviceStorage::set_metadata(std::string_view key, const Json& value) const {
  TAVRIN_ASSERT_MAY_BLOCK();
  write_changes({SetMetadata{std::string(key), value}});
}

ConnectionPreferences DeviceStorage::get_connection_preferences() const {
  return preferences_from(
      [this](std::string_view key, const Json& default_value) { return get_metadata(key, default_value); });
}

std::vector<StoreChange> DeviceStorage::preference_changes(const Json& changes) {
  std::vector<StoreChange> writes;
  if (!changes.is_object()) return writes;
  for (const char* key : {"auto_connect_enabled", "last_trainer_id", "last_hrm_id", "show_fake_devices"}) {
    const auto member = changes.find(key);
    if (member == changes.end()) continue;
    // The flags are stored by truthiness, the ids as given.
    const bool flag = std::string_view(key) == "auto_connect_enabled" || std::string_view(key) == "show_fake_devices";
    writes.push_back(SetMetadata{key, flag ? Json(truthy(*member)) : *member});
  }
  return writes;
}

ConnectionPreferences DeviceStorage::set_connection_preferences(const Json& changes) const {
  // Each value is its own write: when one fails, those before it stay.
  for (const auto& change : preference_changes(changes)) write_changes({change});
  return get_connection_preferences();
}

double DeviceStorage::get_silent_link_reconnect_s() const {
  return silent_link_reconnect_s_from(get_metadata("silent_link_reconnect_s"));
}

void DeviceStorage::set_silent_link_reconnect_s(double seconds) const {
  if (!std::isfinite(seconds) || seconds < 0)
    throw std::invalid_argument("silent_link_reconnect_s must be a number of seconds, 0 or more");
  set_metadata("silent_link_reconnect_s", seconds);
}

}  // namespace tavrin::storage
