/*
 * Checks that prepared statements reused by one SQLite connection behave as if new. Each test
 * starts from a table holding 1, 2 and 3, prepares the same text again or ends a statement early,
 * then looks for leftover position, parameters or locks.
 */
#include "storage/sqlite.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace tavrin::storage::sqlite;
using tavrin::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Statements are kept by their connection and lent out again: each use
// must still start from scratch and leave nothing held behind.
class KeptStatements : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "kept.db";
  // Declared after the directory so that it is destroyed first, closing the database before its
  // files are removed.
  Connection db{file, 0ms};

  void SetUp() override {
    db.execute("CREATE TABLE t (v INTEGER)");
    db.execute("INSERT INTO t VALUES (1), (2), (3)");
  }
};

TEST_F(KeptStatements, TheSameTextInUseTwiceGivesTwoIndependentStatements) {
  constexpr const char* sql = "SELECT v FROM t ORDER BY v";
  auto outer = db.prepare(sql);
  ASSERT_TRUE(outer.step());
  {
    auto inner = db.prepare(sql);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.integer(0), 1);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.integer(0), 2);
  }
  // The outer statement is still on row 1 although the inner one reached 2; a shared cursor would
  // give 3 here.
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.integer(0), 2);
}

TEST_F(KeptStatements, ALaterUseStartsOverWithNoParametersLeft) {
  {
    auto first = db.prepare("SELECT ?1, (SELECT count(*) FROM t)", std::string_view("given"));
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.text(0), "given");
  }
  auto again = db.prepare("SELECT ?1, (SELECT count(*) FROM t)");
  ASSERT_TRUE(again.step());
  // SQLite reads an unbound parameter as NULL, so "given" must not survive from the first use.
  EXPECT_EQ(again.text(0), std::nullopt);
  EXPECT_EQ(again.integer(1), 3);
}

TEST_F(KeptStatements, AReadLeftHalfWayLetsGoOfTheFileWhenItEnds) {
  {
    auto rows = db.prepare("SELECT v FROM t");
    ASSERT_TRUE(rows.step());
  }
  // The first connection stays open, so the end of the statement's scope alone must release the
  // read lock.
  Connection writer(file, 0ms);
  EXPECT_NO_THROW(writer.execute("BEGIN EXCLUSIVE"));
  writer.execute("ROLLBACK");
}

TEST_F(KeptStatements, AFailedStepLeavesTheStatementUsable) {
  db.execute("CREATE TABLE u (v INTEGER NOT NULL)");
  // With nothing bound, ?1 is NULL and breaks the NOT NULL constraint; only the later 7 is
  // counted.
  EXPECT_THROW(db.prepare("INSERT INTO u VALUES (?1)").run(), Error);
  db.prepare("INSERT INTO u VALUES (?1)", std::int64_t{7}).run();
  auto count = db.prepare("SELECT count(*) FROM u");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 1);
}

}  // namespace
