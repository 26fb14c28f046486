/*
 * Checks the counters of two tables against a freshly created database: their starting values,
 * that updates persist, and how damaged rows are reported. The damage cases run from one list,
 * with the rows rebuilt before each case so that none depends on the one before.
 */
#include "tarnel/database/tables/counterstable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/tables/fpecounterstable.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Members are public because the lambdas below reach them through a reference to this base class,
// which protected access would not allow from the derived test class.
class CountersTableTest : public ::testing::Test {
 public:
  static std::string newDatabase(const kiv::test::TempDir& dir) {
    const std::string path = (dir / "tarnelfs.db").string();
    dbtest::createAtVersion(path, 74);
    return path;
  }

  // The order of these members matters: the directory must exist before the database file is
  // created in it, the file before the connection opens it, and the connection before the
  // accessors use it.
  kiv::test::TempDir dir_;
  std::string path_ = newDatabase(dir_);
  io::sqlite::db db_{path_, SQLITE_OPEN_READWRITE};
  CountersTable counters_{db_};
  FpeCountersTable fpeCounters_{db_};
};

TEST_F(CountersTableTest, NewDatabaseStartsAtThreeOneAndOneAndUpdatesStick) {
  EXPECT_EQ(counters_.getNextInodeId(), InodeId(3));
  EXPECT_EQ(counters_.getNextFileLevelEventId(), 1u);
  EXPECT_EQ(fpeCounters_.getNextWorkingSetSyncAnchor(), 1u);

  // Two to the power of 40 does not fit in 32 bits, so a narrowing anywhere on the way would show.
  counters_.updateNextInodeId(InodeId(std::uint64_t{1} << 40));
  counters_.updateNextFileLevelEventId(12);
  fpeCounters_.updateNextWorkingSetSyncAnchor(99);
  EXPECT_EQ(counters_.getNextInodeId(), InodeId(std::uint64_t{1} << 40));
  EXPECT_EQ(counters_.getNextFileLevelEventId(), 12u);
  EXPECT_EQ(fpeCounters_.getNextWorkingSetSyncAnchor(), 99u);
}

TEST_F(CountersTableTest, MissingOrZeroRowsAreReportedAsCorruptCounters) {
  struct Case {
    const char* damage;
    std::function<void(CountersTableTest&)> read;
    const char* message;  // nullptr: the read succeeds
  };
  const Case cases[] = {
      {"DELETE FROM counters WHERE key='nextInodeId'",
       [](CountersTableTest& t) { t.counters_.getNextInodeId(); },
       "Failed to get value for key: nextInodeId"},
      {"UPDATE counters SET value=0 WHERE key='nextInodeId'",
       [](CountersTableTest& t) { EXPECT_EQ(t.counters_.getNextInodeId(), InodeId(0)); }, nullptr},
      {"UPDATE counters SET value=0 WHERE key='nextFileLevelEventId'",
       [](CountersTableTest& t) { t.counters_.getNextFileLevelEventId(); },
       "Invalid value of 0 for nextFileLevelEventId"},
      {"DELETE FROM counters WHERE key='nextFileLevelEventId'",
       [](CountersTableTest& t) { t.counters_.getNextFileLevelEventId(); },
       "Failed to get value for key: nextFileLevelEventId"},
      {"DELETE FROM fpecounters", [](CountersTableTest& t) { t.fpeCounters_.getNextWorkingSetSyncAnchor(); },
       "Failed to get value for key: nextWorkingSetSyncAnchor"},
      {"UPDATE fpecounters SET value=0",
       [](CountersTableTest& t) { t.fpeCounters_.getNextWorkingSetSyncAnchor(); },
       "Invalid value of 0 for nextWorkingSetSyncAnchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Both tables are emptied and refilled with 3, 1 and 1, so a case sees only its own damage.
    dbtest::execScript(db_,
                       "DELETE FROM counters; DELETE FROM fpecounters;"
                       "INSERT INTO counters VALUES ('nextInodeId', 3), ('nextFileLevelEventId', 1);"
                       "INSERT INTO fpecounters VALUES ('nextWorkingSetSyncAnchor', 1);");
    dbtest::execScript(db_, c.damage);
    if (c.message == nullptr) {
      // An exception here would escape and fail the test, so a plain call is enough.
      c.read(*this);
      continue;
    }
    try {
      c.read(*this);
      // Reached only if the read did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no exception";
    } catch (const InvalidCountersInDBException& e) {
      EXPECT_EQ(exceptionMessage(e), c.message);
    }
  }

  // An update of a missing row neither creates it nor fails.
  dbtest::execScript(db_, "DELETE FROM counters");
  counters_.updateNextInodeId(InodeId(5));
  EXPECT_EQ(dbtest::scalar(db_, "SELECT COUNT(*) FROM counters"), "0");
}

}  // namespace
}  // namespace kiv
