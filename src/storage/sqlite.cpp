#include "storage/sqlite.h"

#include <climits>
#include <utility>

#include <sqlite3.h>

namespace tavrin::storage::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, int code) { throw Error(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)); }

// SQLite's memory statistics take one process-wide mutex on every
// allocation, which threads reading the store at once queue on; nothing
// here reads them. Only possible before SQLite's first use.
void switch_off_memory_statistics() {
  [[maybe_unused]] static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

int text_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG, "string or blob too big");
  return static_cast<int>(text.size());
}

}  // namespace

bool Error::refused_statement() const noexcept {
  switch (code_ & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

bool Error::may_pass_later() const noexcept {
  switch (code_ & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return false;
    default:
      return true;
  }
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int code = sqlite3_prepare_v2(db_, sql.data(), text_length(sql), &stmt_, nullptr);
  if (code != SQLITE_OK) fail(db_, code);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* kept, bool* lent) : db_(db), stmt_(kept), lent_(lent) { *lent_ = true; }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), lent_(std::exchange(other.lent_, nullptr)) {}

Statement::~Statement() {
  if (!lent_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the statement's read of the file (and its lock) as
  // finalizing would; its result repeats the last step's, already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

void Statement::bind(int index, std::string_view text) {
  const int code = sqlite3_bind_text(stmt_, index, text.data(), text_length(text), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) fail(db_, code);
}

void Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(stmt_, index, value);
  if (code != SQLITE_OK) fail(db_, code);
}

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(db_, code);
}

void Statement::run() {
  while (step()) {
  }
}

std::optional<std::string> Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Connection::Connection(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
  switch_off_memory_statistics();
  // UTF-8 is what SQLite expects for a file name on every system.
  const std::u8string name = file.u8string();
  const int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    const Error error(code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    sqlite3_close(db_);
    throw error;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
  sqlite3_close_v2(db_);
}

void Connection::execute(std::string_view sql) { kept(sql).run(); }

Statement Connection::kept(std::string_view sql) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db_, sql.data(), text_length(sql), SQLITE_PREPARE_PERSISTENT, &statement,
                                        nullptr);
    if (code != SQLITE_OK) fail(db_, code);
    found = kept_.emplace(std::string(sql), Kept{statement}).first;
  }
  if (found->second.lent) return Statement(db_, sql);
  return Statement(db_, found->second.statement, &found->second.lent);
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::file_has_moved() const noexcept {
  int moved = 0;
  // A file system that cannot tell counts as moved: a fresh connection is
  // always right, only slower.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.execute(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (const Error&) {
    // SQLite may have rolled back by itself already (after some I/O errors);
    // closing the connection discards whatever remains.
  }
}

void Transaction::commit() {
  connection_.execute("COMMIT");
  open_ = false;
}

}  // namespace tavrin::storage::sqlite
