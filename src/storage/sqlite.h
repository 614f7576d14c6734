#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite handles: values only ever travel as bound
// parameters, never inside SQL text.
namespace tavrin::storage::sqlite {

// SQLite's own message ("database is locked", "no such column: settings")
// and its result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

  // True when SQLite refused the statement (bad SQL, a lock held too long,
  // a constraint) and the connection is as sound as before; false for
  // failures of the file or the library (I/O, corruption, not a database,
  // out of memory), after which the connection is not to be trusted.
  bool refused_statement() const noexcept;
  // False when the statement itself is at fault (a constraint, a value of
  // the wrong kind or size): the same write would fail again however long
  // it waited.
  bool may_pass_later() const noexcept;

 private:
  int code_;
};

class Statement {
 public:
  // A statement of its own, finalized when it ends.
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);

  // Advances to the next row; false once there are no more.
  bool step();
  // Runs a statement that answers no rows.
  void run();

  // The column of the current row; nullopt for NULL.
  std::optional<std::string> text(int column) const;
  std::int64_t integer(int column) const;

 private:
  friend class Connection;
  // One of the connection's kept statements, lent until this one ends.
  Statement(sqlite3* db, sqlite3_stmt* kept, bool* lent);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // the kept statement's flag; null for one of its own
};

// Used by one thread at a time (SQLite's own per-connection mutex is off).
class Connection {
 public:
  // Creates the file when missing. A lock held by another connection is
  // waited for up to `busy_timeout` before an operation fails as busy.
  Connection(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The statement is prepared once per connection and kept for the next
  // call with the same text (the store's few texts are constants); it is
  // reset, with its parameters cleared, when the returned one ends. A text
  // whose kept statement is in use at the time gets a statement of its own.
  template <class... Args>
  Statement prepare(std::string_view sql, const Args&... args) {
    Statement statement = kept(sql);
    int index = 0;
    (statement.bind(++index, args), ...);
    return statement;
  }

  // Runs SQL without parameters (schema, transaction control).
  void execute(std::string_view sql);

  // A transaction is open: one was begun and neither committed nor rolled
  // back.
  bool in_transaction() const noexcept;

  // The file this connection opened has since been deleted, renamed or
  // replaced: the connection still reads the old one.
  bool file_has_moved() const noexcept;

 private:
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };

  Statement kept(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::map<std::string, Kept, std::less<>> kept_;
};

// A write transaction holds the write lock from the start (BEGIN
// IMMEDIATE): one that reads first and writes later would otherwise have to
// upgrade a shared lock, which SQLite refuses at once as busy instead of
// waiting for it. A read transaction sees one state of the file in all its
// statements. Rolls back unless committed.
class Transaction {
 public:
  enum class Kind { write, read };
  explicit Transaction(Connection& connection, Kind kind = Kind::write);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace tavrin::storage::sqlite
