/*
 * Checks when the pool hands a connection out again and when it closes it instead. A lease gives
 * its connection back as it goes out of scope, so the inner blocks in these tests mark the moment
 * of return, and idle_count() then tells whether the connection was kept. Too many idle ones, a
 * failure that casts doubt on the file, an open transaction or a replaced file each end a
 * connection's reuse.
 */
#include "storage/connection_pool.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace tavrin::storage::sqlite;
using tavrin::testing::TempDir;
using namespace std::chrono_literals;

namespace {

class Pool : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "devices.db";
  // Declared after dir and file, which it is built from, and so destroyed before them, with its
  // connections.
  ConnectionPool pool{file, 50ms};

  // The lease ends with the statement, so each test begins with one idle connection.
  void SetUp() override { pool.lease()->execute("CREATE TABLE t (v TEXT)"); }

  std::string read_one(Connection& db) const {
    auto row = db.prepare("SELECT group_concat(v, ',') FROM t");
    // group_concat answers one row even for an empty table, with NULL in it, which reads here as
    // an empty text.
    return row.step() ? row.text(0).value_or("") : "";
  }
};

TEST_F(Pool, ALeaseReturnsItsConnectionForTheNextOne) {
  const Connection* first = nullptr;
  {
    auto db = pool.lease();
    first = &*db;
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(&*pool.lease(), first);
}

TEST_F(Pool, ConnectionsInUseAtOnceAreDistinctAndAllComeBack) {
  {
    auto a = pool.lease();
    auto b = pool.lease();
    EXPECT_NE(&*a, &*b);
  }
  // One is the connection left from SetUp, the other was opened because the first was in use.
  EXPECT_EQ(pool.idle_count(), 2u);
}

TEST_F(Pool, IdleConnectionsAreCapped) {
  {
    std::vector<ConnectionPool::Lease> leases;
    // All are held at once, since leases taken one after another would reuse a single connection.
    // On return the three beyond the cap are closed.
    for (std::size_t i = 0; i < ConnectionPool::MAX_IDLE + 3; ++i) leases.push_back(pool.lease());
  }
  EXPECT_EQ(pool.idle_count(), ConnectionPool::MAX_IDLE);
}

struct FailureCase {
  const char* name;
  std::shared_ptr<std::exception> failure;
  bool kept;
};

class AfterAFailure : public Pool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AfterAFailure, OnlyASoundConnectionIsReused) {
  {
    auto db = pool.lease();
    // Passed by reference, so the pool still sees the exception's real type: an Error is judged by
    // its code, and a failure from outside SQLite leaves the connection in use.
    db.discard_after(*GetParam().failure);
  }
  EXPECT_EQ(pool.idle_count(), GetParam().kept ? 1u : 0u);
}

// The last I/O and read-only cases carry extended codes, so comparing with the primary codes alone
// would miss them.
INSTANTIATE_TEST_SUITE_P(
    Table, AfterAFailure,
    ::testing::Values(
        FailureCase{"SqlError", std::make_shared<Error>(SQLITE_ERROR, "no such column: x"), true},
        FailureCase{"Busy", std::make_shared<Error>(SQLITE_BUSY, "database is locked"), true},
        FailureCase{"Constraint", std::make_shared<Error>(SQLITE_CONSTRAINT, "NOT NULL constraint failed"), true},
        FailureCase{"OutsideSqlite", std::make_shared<std::invalid_argument>("bad JSON in a row"), true},
        FailureCase{"NotADatabase", std::make_shared<Error>(SQLITE_NOTADB, "file is not a database"), false},
        FailureCase{"Corrupt", std::make_shared<Error>(SQLITE_CORRUPT, "database disk image is malformed"), false},
        FailureCase{"ExtendedIoError", std::make_shared<Error>(SQLITE_IOERR_FSYNC, "disk I/O error"), false},
        FailureCase{"Full", std::make_shared<Error>(SQLITE_FULL, "database or disk is full"), false},
        FailureCase{"FileMoved", std::make_shared<Error>(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database"),
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pool, AConnectionLeftInsideATransactionIsClosedNotReused) {
  {
    auto db = pool.lease();
    db->execute("BEGIN IMMEDIATE");
    db->execute("INSERT INTO t VALUES ('uncommitted')");
  }
  EXPECT_EQ(pool.idle_count(), 0u);
  // Closing rolled it back and let go of the write lock.
  auto db = pool.lease();
  EXPECT_EQ(read_one(*db), "");
  // Would fail as locked if the abandoned transaction were still open.
  db->execute("INSERT INTO t VALUES ('next')");
}

TEST_F(Pool, AReusedConnectionSeesWhatOthersCommitted) {
  {
    auto idle = pool.lease();
    EXPECT_EQ(read_one(*idle), "");
  }
  // Without an idle connection the last lease would open a new one and prove nothing about reuse.
  ASSERT_EQ(pool.idle_count(), 1u);

  Connection other(file, 50ms);
  other.execute("INSERT INTO t VALUES ('from another connection')");
  EXPECT_EQ(read_one(*pool.lease()), "from another connection");
}

TEST_F(Pool, AFileReplacedBehindThePoolIsOpenedAfresh) {
  pool.lease()->execute("INSERT INTO t VALUES ('old file')");
  ASSERT_EQ(pool.idle_count(), 1u);

  const auto replacement = dir / "restored.db";
  {
    Connection restored(replacement, 50ms);
    restored.execute("CREATE TABLE t (v TEXT)");
    restored.execute("INSERT INTO t VALUES ('restored file')");
  }
  // The path now names another file, while the idle connection was opened on the old one.
  std::filesystem::rename(replacement, file);

  auto db = pool.lease();
  EXPECT_EQ(read_one(*db), "restored file");
  db->execute("INSERT INTO t VALUES ('written after')");
  // A connection of its own shows that the write reached the file now at the path.
  Connection check(file, 50ms);
  EXPECT_EQ(read_one(check), "restored file,written after");
}

}  // namespace
