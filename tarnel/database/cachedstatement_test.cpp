#include "tarnel/database/cachedstatement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tarnel/database/databasetestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::Rows;

class CachedStatementTest : public ::testing::Test {
 protected:
  CachedStatementTest() { db_.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"); }

  test::TempDir dir_;
  io::sqlite::db db_{(dir_ / "test.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
  CachedStatement insert_{db_, "INSERT INTO t (k, v) VALUES (?, ?)"};
  CachedStatement select_{db_, "SELECT k FROM t ORDER BY k"};
};

// A parameter that a use leaves unbound is NULL, as in a fresh statement, and not the value of
// the use before; a failed step leaves the statement ready for the next use.
TEST_F(CachedStatementTest, EachUseStartsUnboundAndAFailureDoesNotCarryOver) {
  sqlite3_stmt* handle = nullptr;
  {
    auto statement = insert_.use();
    handle = statement->handle();
    statement->bind().int64(1, 1).text(2, "one");
    statement->step();
  }
  {
    auto statement = insert_.use();
    EXPECT_EQ(statement->handle(), handle) << "prepared once";
    statement->bind().int64(1, 2);
    statement->step();
  }
  {
    auto statement = insert_.use();
    statement->bind().int64(1, 1).text(2, "duplicate");
    EXPECT_THROW(statement->step(), io::sqlite::error);
  }
  {
    auto statement = insert_.use();
    statement->bind().int64(1, 3).text(2, "three");
    statement->step();
  }
  EXPECT_EQ(dbtest::query(db_, "SELECT k, v FROM t ORDER BY k"),
            Rows({{"1", "one"}, {"2", "NULL"}, {"3", "three"}}));
}

// A use that stops after the first row ends its read; a use inside another of the same
// statement runs on a statement of its own without disturbing the outer one.
TEST_F(CachedStatementTest, UsesEndTheirReadAndNestedUsesAreIndependent) {
  db_.exec("INSERT INTO t (k) VALUES (1), (2), (3)");
  sqlite3_stmt* handle = nullptr;
  {
    auto statement = select_.use();
    handle = statement->handle();
    ASSERT_TRUE(statement->step());
  }
  EXPECT_EQ(sqlite3_stmt_busy(handle), 0);

  std::string seen;
  auto outer = select_.use();
  while (outer->step()) {
    seen += std::to_string(outer->read().int64(0));
    auto inner = select_.use();
    EXPECT_NE(inner->handle(), outer->handle());
    ASSERT_TRUE(inner->step());
    EXPECT_EQ(inner->read().int64(0), 1);
  }
  EXPECT_EQ(seen, "123");
}

// Released statements leave nothing open on the connection, so that closing it closes the file
// at once; the next use prepares again, and on a closed connection fails.
TEST_F(CachedStatementTest, ReleasedStatementsLetTheConnectionCloseAndAClosedOneFails) {
  {
    auto statement = insert_.use();
    statement->bind().int64(1, 1);
    statement->step();
  }
  { auto statement = select_.use(); }
  CachedStatement::releaseAll(db_);
  EXPECT_EQ(sqlite3_next_stmt(db_.handle(), nullptr), nullptr);
  {
    auto statement = insert_.use();
    statement->bind().int64(1, 2);
    statement->step();
  }
  EXPECT_EQ(dbtest::scalar(db_, "SELECT COUNT(*) FROM t"), "2");

  CachedStatement::releaseAll(db_);
  db_.close();
  try {
    insert_.use();
    FAIL() << "a statement ran on a closed connection";
  } catch (const io::sqlite::error& e) {
    EXPECT_EQ(e.code, SQLITE_MISUSE);
  }
}

}  // namespace
}  // namespace kiv
