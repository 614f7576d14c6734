#include "storage/connection_pool.h"

#include <utility>

namespace tavrin::storage::sqlite {

ConnectionPool::ConnectionPool(std::filesystem::path file, std::chrono::milliseconds busy_timeout)
    : file_(std::move(file)), busy_timeout_(busy_timeout) {}

ConnectionPool::Lease ConnectionPool::lease() {
  std::unique_ptr<Connection> connection;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A file deleted or replaced behind the store (a restored backup, a
  // removed data directory) is opened afresh, as it would be by a new
  // connection; the old one is closed outside the lock.
  if (connection && connection->file_has_moved()) connection.reset();
  if (!connection) connection = std::make_unique<Connection>(file_, busy_timeout_);
  return Lease(*this, std::move(connection));
}

std::size_t ConnectionPool::idle_count() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
  // A transaction left open (a rollback that failed) would hold its lock
  // and its snapshot into the next operation.
  if (connection->in_transaction()) return;
  const std::lock_guard lock(mutex_);
  if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(connection));
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

void ConnectionPool::Lease::discard_after(const std::exception& failure) noexcept {
  const auto* error = dynamic_cast<const Error*>(&failure);
  if (error && !error->refused_statement()) connection_.reset();
}

}  // namespace tavrin::storage::sqlite
