/*
 * Runs the SQLite access layer against a real database file, which the test framework's fresh
 * fixture gives each test in its own temporary folder. Between them, the tests go through direct
 * execution, prepared statements with their binder and row reader, the lazy result iterator and
 * the transaction guard. They then check the rows left in the file, the values read back or the
 * `error` thrown. Rows fetched with `dbtest::query` are compared as text, so a stored 4 is
 * expected as "4".
 */
#include "tarnel/database/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tarnel/database/databasetestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::io::sqlite {
namespace {

using dbtest::kOpenFlags;

class SqliteTest : public ::testing::Test {
 protected:
  // The order of these members matters: `path_` is built from `dir_`, and `db_` opens `path_`.
  // Destruction runs in reverse, so the connection object goes before the folder object.
  kiv::test::TempDir dir_;
  std::string path_ = (dir_ / "test.db").string();
  db db_{path_, kOpenFlags};
};

TEST_F(SqliteTest, ExecRunsOnlyTheFirstStatementOfATextAndDiscardsRows) {
  db_.exec("CREATE TABLE t (v INTEGER); CREATE TABLE u (v INTEGER)");
  db_.exec("SELECT name FROM sqlite_master");
  // Had the text after the first semicolon run as well, `u` would appear as a second row.
  EXPECT_EQ(dbtest::query(db_, "SELECT name FROM sqlite_master ORDER BY name"), dbtest::Rows({{"t"}}));
}

TEST_F(SqliteTest, FailuresCarryTheResultCodeAndTheConnectionsMessage) {
  try {
    // Preparing compiles the SQL, so the missing table is reported by the constructor, before any
    // step.
    stmt statement(db_, "SELECT * FROM missing");
    FAIL() << "prepare of a bad statement succeeded";
  } catch (const error& e) {
    EXPECT_EQ(e.code, SQLITE_ERROR);
    EXPECT_STREQ(e.what(), "SQLite error: no such table: missing");
  }

  // Without a connection the code's generic text is used.
  EXPECT_STREQ(make_error(SQLITE_BUSY, nullptr).what(), "SQLite error: database is locked");

  // A second connection holding the file locked makes stepping report busy.
  db_.exec("CREATE TABLE t (v INTEGER)");
  db other(path_, kOpenFlags);
  other.exec("BEGIN EXCLUSIVE");
  // Prepared outside the try: `db_` created the table and already knows its schema, so the lock is
  // met only at the step.
  stmt insert(db_, "INSERT INTO t VALUES (1)");
  try {
    insert.step();
    FAIL() << "step on a locked file succeeded";
  } catch (const error& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
    // `rfind` with position 0 tests for a prefix; the rest of the message is SQLite's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("SQLite error: ", 0), 0u) << e.what();
  }
}

TEST_F(SqliteTest, OpeningAFolderFailsWithoutLeakingTheHandle) {
  try {
    db folder(dir_.path().string(), kOpenFlags);
    FAIL() << "a folder opened as a database";
  } catch (const error& e) {
    EXPECT_EQ(e.code, SQLITE_CANTOPEN);
  }
}

TEST_F(SqliteTest, BindersAndReaderRoundTripValues) {
  db_.exec("CREATE TABLE t (a INTEGER, b INTEGER, c TEXT, d TEXT, e TEXT, f TEXT)");
  {
    stmt insert(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)");
    const std::string referenced = "kept by the caller";
    {
      // The copied text is bound as it was, although the caller's string is gone by the step.
      std::string transient("with\0zero", 9);
      // Parameters count from 1 and result columns from 0, so parameter 1 comes back as column 0.
      // `referenced` sits outside this block because `text_ref` needs it alive until the step.
      insert.bind()
          .int64(1, -5000000000LL)
          .int32(2, -7)
          .text(3, transient)
          .text_ref(4, referenced)
          .null(5)
          .text(6, "");
    }
    EXPECT_FALSE(insert.step());
  }
  stmt select(db_, "SELECT a, b, c, d, e, f FROM t");
  ASSERT_TRUE(select.step());
  auto row = select.read();
  EXPECT_EQ(row.int64(0), -5000000000LL);
  EXPECT_EQ(row.int32(1), -7);
  // The length 9 is 4 + 1 + 4; without it the literal would end at its zero byte.
  EXPECT_EQ(row.text(2), std::string("with\0zero", 9));
  EXPECT_EQ(row.textView(2), std::string_view("with\0zero", 9));
  EXPECT_EQ(row.textView(4), "");
  EXPECT_EQ(row.text(3), "kept by the caller");
  EXPECT_EQ(row.text(4), "");
  // NULL and empty text both read as "", so only `isNull` tells column 4 from column 5.
  EXPECT_TRUE(row.isNull(4));
  EXPECT_EQ(row.text(5), "");
  EXPECT_FALSE(row.isNull(5));
  EXPECT_FALSE(select.step());
}

TEST_F(SqliteTest, ResetKeepsBindingsForAnotherStep) {
  db_.exec("CREATE TABLE t (v INTEGER)");
  stmt insert(db_, "INSERT INTO t VALUES (?)");
  insert.bind().int64(1, 4);
  insert.step();
  insert.reset();
  insert.step();
  EXPECT_EQ(dbtest::query(db_, "SELECT v FROM t"), dbtest::Rows({{"4"}, {"4"}}));
}

TEST_F(SqliteTest, RowIteratorStepsLazilyAndNeverMapsAnEmptyResult) {
  db_.exec("CREATE TABLE t (v INTEGER)");
  db_.exec("INSERT INTO t VALUES (1), (2), (3)");
  int mapped = 0;
  auto mapper = [&mapped](stmt::reader& row) {
    ++mapped;
    return row.int64(0);
  };

  // No value exceeds 10, so the iterator is at its end straight after construction and the mapper
  // has no row to read.
  SqliteStatementResultIterator<std::int64_t, decltype(mapper)> empty(
      db_, "SELECT v FROM t WHERE v > ?", mapper, [](stmt& s) { s.bind().int64(1, 10); });
  EXPECT_TRUE(empty.atEnd());
  EXPECT_EQ(mapped, 0);

  SqliteStatementResultIterator<std::int64_t, decltype(mapper)> rows(
      db_, "SELECT v FROM t WHERE v > ? ORDER BY v", mapper, [](stmt& s) { s.bind().int64(1, 1); });
  EXPECT_EQ(mapped, 1);  // the first row is read at construction
  std::vector<std::int64_t> seen;
  for (; !rows.atEnd(); ++rows) {
    seen.push_back(*rows);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3}));
}

TEST_F(SqliteTest, TransactionGuardRollsBackUnlessCommittedAndSwallowsAFailedRollback) {
  db_.exec("CREATE TABLE t (v INTEGER)");
  {
    transaction guard(db_);
    db_.exec("INSERT INTO t VALUES (1)");
  }
  {
    transaction guard(db_);
    db_.exec("INSERT INTO t VALUES (2)");
    guard.commit();
  }
  {
    // Ended behind the guard's back: its own rollback then fails and must stay silent.
    transaction guard(db_);
    db_.exec("INSERT INTO t VALUES (3)");
    // Destructors are noexcept by default, so an exception escaping the guard's would end the
    // process.
    db_.exec("ROLLBACK");
  }
  // Row 1 went with the uncommitted guard and row 3 with the explicit ROLLBACK, which leaves the
  // committed 2.
  EXPECT_EQ(dbtest::query(db_, "SELECT v FROM t"), dbtest::Rows({{"2"}}));
}

}  // namespace
}  // namespace kiv::io::sqlite
