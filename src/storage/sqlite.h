#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite handles: values only ever travel as bound
// parameters, never inside SQL text.
namespace tavrin::sqlite {

// SQLite's own message ("database is locked", "no such column: settings")
// and its result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement {
 public:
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
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Creates the file when missing. A lock held by another connection is
  // waited for up to `busy_timeout` before an operation fails as busy.
  Connection(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  template <class... Args>
  Statement prepare(std::string_view sql, const Args&... args) {
    Statement statement(db_, sql);
    int index = 0;
    (statement.bind(++index, args), ...);
    return statement;
  }

  // Runs SQL without parameters (schema, transaction control).
  void execute(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

// Holds the write lock from the start (BEGIN IMMEDIATE): a transaction that
// reads first and writes later would otherwise have to upgrade a shared lock,
// which SQLite refuses at once as busy instead of waiting for it. Rolls back
// unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace tavrin::sqlite
