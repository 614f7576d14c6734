#include "storage/sqlite.h"

#include <climits>
#include <utility>

#include <sqlite3.h>

namespace tavrin::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, int code) { throw Error(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)); }

int text_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG, "string or blob too big");
  return static_cast<int>(text.size());
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int code = sqlite3_prepare_v2(db_, sql.data(), text_length(sql), &stmt_, nullptr);
  if (code != SQLITE_OK) fail(db_, code);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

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
  // UTF-8 is what SQLite expects for a file name on every system.
  const std::u8string name = file.u8string();
  const int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    const Error error(code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    sqlite3_close(db_);
    throw error;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::execute(std::string_view sql) { Statement(db_, sql).run(); }

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.execute("BEGIN IMMEDIATE"); }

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

}  // namespace tavrin::sqlite
