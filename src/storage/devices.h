#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/loop.h"
#include "core/runtime/run_on.h"
#include "core/util/json.h"
#include "storage/connection_pool.h"
#include "storage/store_view.h"
#include "storage/write_queue.h"

namespace tavrin::storage {

// The per-user device store: known devices with their settings, and a few
// preferences, in one SQLite file.
//
// Two ways in. The operations below that read or write the file directly
// (get_devices, save_device, ...) may wait on it (up to the busy timeout, or
// for a slow disk); they assert that they do not run on a thread that must
// not wait, the BLE loop above all. Each takes an open connection from a
// small pool (or opens one), commits before it returns and gives the
// connection back, and SQLite's file locking serialises writers, also
// against other processes.
//
// The program itself writes through submit() and commit(), and reads what it
// needs from view(): a copy of the whole store in memory that shows every
// queued change at once, that every write through this store replaces with
// what the file then holds, and that refresh() reads afresh from the file, so
// that other processes' writes show in it too. The queued changes are written
// by the store's own thread, one write after the other in the order given.
//
// Failures are logged on "tavrin.storage.devices". Readers then answer an
// empty result or the default; writers pass the failure on, having rolled
// back whatever they had written.
class DeviceStorage {
 public:
  static constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};
  static constexpr double DEFAULT_SILENT_LINK_RECONNECT_S = tavrin::storage::DEFAULT_SILENT_LINK_RECONNECT_S;
  // The pauses between tries of a write the file refuses: doubling from the
  // first to the last, then the last.
  static constexpr std::chrono::milliseconds FIRST_RETRY{250};
  static constexpr std::chrono::milliseconds LAST_RETRY{5000};

  // The per-user file (see default_database_path).
  DeviceStorage();
  // Creates the file's directory and the tables, and migrates a `devices`
  // table keyed on the id alone. Throws when the database cannot be opened
  // or initialised.
  explicit DeviceStorage(std::filesystem::path database, std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);
  // Waits a little for the queued writes (see flush), then drops the rest.
  ~DeviceStorage();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The store's time: whole seconds since the Unix epoch, as last_connected
  // holds it.
  static std::int64_t now();

  // ---- Writes of the program (any thread; never wait on the file) ----

  // Queues the changes as one write and shows them in the view at once. A
  // write the file refuses (locked by another program, full, read-only) is
  // tried again with back-off until it lands; a file deleted under the store
  // is made anew from the view first, so that nothing the view holds is
  // lost.
  void submit(std::vector<StoreChange> changes) const;
  // Queues the changes like submit and completes once they have landed.
  // When the file refuses them (or refuses a write queued before them) they
  // are dropped, from the view too, and that failure is thrown: the caller
  // answers that nothing changed. A cancelled waiter stops waiting; the write
  // goes on.
  net::awaitable<void> commit(std::vector<StoreChange> changes) const;

  // The queued writes that have not landed, and why the first of them has
  // not (none before it has failed once).
  struct Backlog {
    std::size_t pending_writes = 0;
    std::optional<std::string> error;
  };
  Backlog backlog() const;
  // Waits up to `limit` for every queued write to land; true when none is
  // left. Not on the loop.
  bool flush(std::chrono::milliseconds limit) const;

  // ---- The file itself (threads that may wait) ----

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
  // The same changes, as metadata writes for submit or commit.
  static std::vector<StoreChange> preference_changes(const Json& changes);

  // The silent-link watchdog's threshold, kept beside the preferences as
  // "silent_link_reconnect_s": seconds, 0 for off. A stored value that is
  // not a number of 0 or more reads as never set.
  double get_silent_link_reconnect_s() const;
  // Throws std::invalid_argument, writing nothing, for seconds that are not
  // a finite number of 0 or more.
  void set_silent_link_reconnect_s(double seconds) const;

  // Runs `operation(*this, arguments...)` on the store's own thread and
  // resumes the awaiting task with its result or failure (see
  // runtime::run_on): a cancelled task stops waiting, the operation still
  // completes. Operations run there one at a time, in the order given. The
  // arguments are copied first, so they may refer to nothing that the task
  // owns. They come apart from the operation, which is a member function or a
  // plain function, rather than captured in a lambda: g++ 12 destroys a
  // capturing lambda made inside a co_await expression twice.
  template <class Operation, class... Arguments>
  auto run(Operation operation, Arguments... arguments) const {
    return runtime::run_on(thread_->executor(), [this, operation, ... arguments = std::move(arguments)] {
      return std::invoke(operation, *this, arguments...);
    });
  }

  // The view as of the last write through this store or the last refresh,
  // with every queued change applied. Never touches the file. Any thread.
  std::shared_ptr<const StoreView> view() const;

  // Reads the view afresh from the file. When it cannot be read, the failure
  // is logged as a failed get_devices() and the last view stays.
  void refresh_view() const;
  // refresh_view() on the store's thread.
  net::awaitable<void> refresh() const { return run(&DeviceStorage::refresh_view); }
  // refresh_view() on the store's thread without waiting for it; one such
  // refresh at most is queued there at a time. Any thread.
  void refresh_soon() const;

 private:
  void initialise() const;
  // Runs `body` on a pooled connection inside a write transaction and
  // replaces the view with what the transaction leaves. A failure is logged
  // as "{what}{subject}: {message}" and passed on.
  template <class Body>
  void write(std::string_view what, std::string_view subject, Body&& body) const;
  // The changes in one transaction, a failure logged as the first one's.
  void write_changes(const std::vector<StoreChange>& changes) const;
  void queue(WriteQueue::Write write) const;
  // Writes the queue's head until it is empty, on the store's thread.
  net::awaitable<void> drain() const;
  // A file deleted (or emptied) under the store is made anew and given what
  // the view last read from it.
  void restore_if_lost() const;
  // Replaces what the file holds as far as this store knows, and recomputes
  // the view from it and the queue.
  void publish(StoreView view) const;
  // Recomputes the view from the file's view and the queue as they are now.
  void compose() const;
  void compose_locked() const;

  std::filesystem::path path_;
  mutable sqlite::ConnectionPool connections_;
  // Views are published in the order of the writes they show: a writer takes
  // this once it holds the file's write lock and keeps it until its view is
  // out; a refresh holds it from its read to its view.
  mutable std::mutex publishing_;
  mutable WriteQueue queue_;
  // Held to replace the file's view or to compose the view from it and the
  // queue, and to copy the pointer.
  mutable std::mutex view_mutex_;
  mutable StoreView filed_;
  mutable std::shared_ptr<const StoreView> view_;
  mutable std::atomic<bool> refresh_queued_{false};
  // Last, so that it is the first to go: an operation under way finishes
  // before anything it uses, and those still queued are dropped.
  std::unique_ptr<runtime::Loop> thread_;
};

// devices.db in the data directory (see data_directory). Throws when that
// directory cannot be used.
std::filesystem::path default_database_path();

}  // namespace tavrin::storage
