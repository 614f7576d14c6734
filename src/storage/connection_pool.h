#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/sqlite.h"

namespace tavrin::storage::sqlite {

// Open connections to one database file, kept between operations: opening
// one (and reading the schema on its first statement) costs far more than
// the small queries run on it. Nothing is cached above SQLite, and SQLite
// starts every statement outside a transaction by checking whether another
// connection changed the file, so a reused connection sees every committed
// write, this process's or another's.
//
// Thread safety: any thread may lease; a lease is used by one thread.
class ConnectionPool {
 public:
  // At most this many connections wait idle; more run at once only while
  // that many threads are in the store together.
  static constexpr std::size_t MAX_IDLE = 16;

  class Lease;

  ConnectionPool(std::filesystem::path file, std::chrono::milliseconds busy_timeout);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one (which throws as Connection does).
  Lease lease();

  std::size_t idle_count() const;

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::filesystem::path file_;
  const std::chrono::milliseconds busy_timeout_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// One connection for one operation. It goes back to the pool at the end
// unless the operation failed in a way that leaves it in doubt (see
// discard_after), it is still inside a transaction, or its file has been
// replaced since it was opened.
class ConnectionPool::Lease {
 public:
  Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const noexcept { return *connection_; }
  Connection* operator->() const noexcept { return connection_.get(); }

  // Called with the failure that ended the operation: a failure of the
  // file or the library closes the connection instead of returning it;
  // refused statements and failures outside SQLite (bad JSON in a row, a
  // bad argument) keep it.
  void discard_after(const std::exception& failure) noexcept;

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavrin::storage::sqlite
