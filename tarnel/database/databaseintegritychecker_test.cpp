/*
 * Exercises the check on real files in a temporary folder: a sound one, one whose index
 * contradicts its definition, and one locked by a second connection. Each test opens its own
 * connections, and the captured log shows whether a repair was tried.
 */
#include "tarnel/database/databaseintegritychecker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::kOpenFlags;

class DatabaseIntegrityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io::sqlite::db db(path_, kOpenFlags);
    dbtest::execScript(db,
                       "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
                       "CREATE INDEX parentIndex ON nodes (parent);"
                       "INSERT INTO nodes VALUES (1, 0, 'b'), (2, 1, 'a'), (3, 1, 'c');");
  }

  kiv::test::TempDir dir_;
  std::string path_ = (dir_ / "test.db").string();
};

TEST_F(DatabaseIntegrityCheckerTest, SoundFilePassesWithoutRepair) {
  dbtest::LogCapture log;
  io::sqlite::db db(path_, kOpenFlags);
  EXPECT_FALSE(DatabaseIntegrityChecker(db).ensureIntegrity());
  EXPECT_TRUE(log.contains("DB Integrity Check Passed"));
  EXPECT_FALSE(log.contains("Starting DB Recovery"));
}

TEST_F(DatabaseIntegrityCheckerTest, BrokenIndexIsRebuilt) {
  {
    // The index's entries stay keyed by `parent` while its definition now says `name`.
    io::sqlite::db db(path_, kOpenFlags);
    // Needs writable_schema, as SQLite otherwise refuses to write sqlite_master. The block then
    // closes this connection, so that the next one parses the altered definition from the file.
    dbtest::execScript(db,
                       "PRAGMA writable_schema=ON;"
                       "UPDATE sqlite_master SET sql='CREATE INDEX parentIndex ON nodes (name)' "
                       "WHERE name='parentIndex';");
  }
  dbtest::LogCapture log;
  io::sqlite::db db(path_, kOpenFlags);
  EXPECT_TRUE(DatabaseIntegrityChecker(db).isCorrupt());
  EXPECT_EQ(log.startingWith("DB Integrity Failed with: ").size(), 1u);
  EXPECT_TRUE(DatabaseIntegrityChecker(db).ensureIntegrity());
  EXPECT_TRUE(log.contains("Starting DB Recovery"));
  EXPECT_TRUE(log.contains("Finished DB Recovery"));
  EXPECT_EQ(dbtest::scalar(db, "PRAGMA integrity_check"), "ok");
  // The rebuilt index must order by name: 'a', 'b', 'c' belong to ids 2, 1, 3.
  EXPECT_EQ(dbtest::query(db, "SELECT id FROM nodes ORDER BY name"), dbtest::Rows({{"2"}, {"1"}, {"3"}}));
}

TEST_F(DatabaseIntegrityCheckerTest, ErrorsOtherThanCorruptionPropagate) {
  io::sqlite::db db(path_, kOpenFlags);
  io::sqlite::db locker(path_, kOpenFlags);
  // The exclusive lock stops the other connection from reading. That says nothing about the file's
  // soundness, so the busy error must reach the caller and not start a rebuild.
  locker.exec("BEGIN EXCLUSIVE");
  try {
    DatabaseIntegrityChecker(db).ensureIntegrity();
    FAIL() << "a locked file passed the check";
  } catch (const io::sqlite::error& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
  }
}

}  // namespace
}  // namespace kiv
