/*
 * Runs the schema migration against real SQLite files in a temporary directory and checks the
 * outcome through SQL queries, captured log lines and the exceptions thrown. Construction does the
 * migrating, so most tests build a MigrationManager as an unnamed temporary; the full-schema test
 * goes through FpeDatabase instead. Since a step commits together with its version number, the
 * stored version tells how far a run came. The newest version is written out here as 74, with 75
 * and 76 standing for versions beyond it, so a new schema step means changing those numbers as
 * well as the expected tables.
 */
#include "tarnel/database/migrationmanager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::kOpenFlags;
using dbtest::Rows;

// Gives each test its own directory, so no database file carries over from one test to the next.
class MigrationManagerTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of the two paths below use it, and members are
  // initialized in declaration order.
  kiv::test::TempDir dir_;
  boost::filesystem::path file_ = (dir_ / "tarnelfs.db").string();
  // A MigrationManager keeps only a reference to this path, so it has to be an object that
  // outlives the manager.
  boost::filesystem::path logs_ = (dir_ / "logs").string();
};

// Every table at the newest version, columns in the order SQLite holds them.
const std::map<std::string, std::vector<std::string>>& expectedSchema() {
  // A column reads name|type|not null|default|position in the primary key. Step 18's
  // "folderFetchTimestamp INTEGER DEFAULT 0 NOT NULL" thus becomes
  // "folderFetchTimestamp|INTEGER|1|0|0", and itemType ends in 2 as the second column of a
  // composite key. ALTER TABLE appends columns, which is why markForOffline, folderFetchTimestamp
  // and packageRoot follow each other in the order of steps 12, 18 and 19.
  static const std::map<std::string, std::vector<std::string>> schema = {
      {"version", {"version|INTEGER|0|NULL|1", "dbInstanceId|TEXT|0|NULL|0"}},
      {"fsnodes",
       {"isFile|INTEGER|1|NULL|0", "parentInodeId|INTEGER|1|NULL|0", "permissionBits|INTEGER|1|NULL|0",
        "name|TEXT|1|NULL|0", "createdAtTimestamp|INTEGER|1|NULL|0", "modifiedAtTimestamp|INTEGER|1|NULL|0",
        "accessedAtTimestamp|INTEGER|1|NULL|0", "uid|INTEGER|1|NULL|0", "gid|INTEGER|1|NULL|0",
        "xattrs|TEXT|1|NULL|0", "fileAttributes|INTEGER|1|NULL|0", "folderFetchState|INTEGER|1|NULL|0",
        "conflictCopy|INTEGER|1|NULL|0", "inodeId|INTEGER|1|NULL|1", "lastUsedTime|INTEGER|0|NULL|0",
        "markForOffline|INTEGER|0|NULL|0", "folderFetchTimestamp|INTEGER|1|0|0",
        "packageRoot|INTEGER|1|0|0"}},
      {"fpefsnodes",
       {"inodeId|INTEGER|0|NULL|1", "syncAnchor|INTEGER|1|NULL|0", "contentVersion|INTEGER|0|NULL|0",
        "metadataVersion|INTEGER|0|NULL|0", "isPackageNode|INTEGER|0|0|0",
        "isLastContentChangeRemote|INTEGER|0|NULL|0", "isLastRenameOrMoveRemote|INTEGER|0|1|0",
        "isExtensionHidden|INTEGER|0|1|0", "isSymlinkNode|INTEGER|1|0|0", "uploadingError|INTEGER|1|0|0"}},
      {"cachefiles",
       {"touchSequence|INTEGER|1|NULL|0", "cacheDataId|TEXT|1|NULL|0", "dirtyData|INTEGER|1|NULL|0",
        "size|INTEGER|1|NULL|0", "sizeAtLastConsistentState|INTEGER|1|NULL|0", "intervals|TEXT|1|NULL|0",
        "inodeId|INTEGER|1|NULL|1", "age|INTEGER|0|NULL|0"}},
      {"fles",
       {"eventId|INTEGER|1|NULL|1",
        "oldName|TEXT|1|NULL|0",
        "oldVPath|TEXT|1|NULL|0",
        "oldType|TEXT|1|NULL|0",
        "oldId|INTEGER|1|NULL|0",
        "oldParentId|INTEGER|1|NULL|0",
        "oldSize|INTEGER|1|NULL|0",
        "oldCreatedTimestamp|INTEGER|1|NULL|0",
        "oldModifiedTimestamp|INTEGER|1|NULL|0",
        "oldIsLocked|INTEGER|1|NULL|0",
        "newName|TEXT|1|NULL|0",
        "newVPath|TEXT|1|NULL|0",
        "newType|TEXT|1|NULL|0",
        "newId|INTEGER|1|NULL|0",
        "newParentId|INTEGER|1|NULL|0",
        "newSize|INTEGER|1|NULL|0",
        "newCreatedTimestamp|INTEGER|1|NULL|0",
        "newModifiedTimestamp|INTEGER|1|NULL|0",
        "newIsLocked|INTEGER|1|NULL|0",
        "oldAncestorIds|TEXT|1|''|0",
        "newAncestorIds|TEXT|1|''|0",
        "processName|TEXT|0|NULL|0"}},
      {"counters", {"key|TEXT|0|NULL|1", "value|INTEGER|0|NULL|0"}},
      {"fpecounters", {"key|TEXT|0|NULL|1", "value|INTEGER|0|NULL|0"}},
      {"blockedprocesses", {"processName|TEXT|0|NULL|1"}},
      {"backgroundcachefiles", {"inodeId|INTEGER|1|NULL|1", "cacheDataId|TEXT|1|NULL|0"}},
      {"deletetombstonefoldertoenumerator", {"folderId|INTEGER|1|NULL|0", "enumeratorId|TEXT|1|NULL|0"}},
      {"deletetombstoneenumeratortodeleteditem",
       {"enumeratorId|TEXT|1|NULL|0", "deletedItemId|INTEGER|1|NULL|0"}},
      {"workingsetsyncanchortochangeditem",
       {"syncAnchor|INTEGER|1|NULL|0", "changedItemId|INTEGER|1|NULL|0"}},
      {"itemChangeFLEMapping",
       {"fleEventId|INTEGER|1|NULL|1", "inodeId|INTEGER|1|NULL|0", "fleProcessedInEngine|INTEGER|1|NULL|0",
        "fleInodeId|INTEGER|1|NULL|0", "operationType|INTEGER|1|NULL|0", "oldParentInodeId|INTEGER|0|NULL|0",
        "processingDone|INTEGER|1|NULL|0"}},
      {"itemChangeFPEInstanceId", {"inodeId|INTEGER|1|NULL|1", "fpeInstanceId|TEXT|1|NULL|0"}},
      {"itemChangeFPEOperationType",
       {"inodeId|INTEGER|1|NULL|1", "operationType|INTEGER|1|NULL|0", "systemId|TEXT|0|NULL|0"}},
      {"fpeInstanceTracker", {"singleRowConstraintId|INTEGER|1|1|1", "instanceId|TEXT|1|NULL|0"}},
      {"fpeDomainIdentifierTracker",
       {"singleRowConstraintId|INTEGER|1|1|1", "domainIdentifier|TEXT|1|NULL|0"}},
      {"fpeReservedInode", {"kivId|TEXT|1|NULL|1", "itemType|INTEGER|1|NULL|2", "inodeId|INTEGER|1|NULL|0"}},
      {"createItemTracker",
       {"fpeId|TEXT|1|NULL|1", "inode|INTEGER|1|NULL|0", "parentInodeId|INTEGER|1|NULL|0",
        "name|TEXT|1|NULL|0"}},
      {"preferences", {"key|TEXT|1|NULL|1", "value|TEXT|0|NULL|0"}},
      {"fpereimporttimestamptracker", {"reimport_event|TEXT|1|NULL|1", "timestamp|INTEGER|1|NULL|0"}},
      {"fpethumbnailerrors", {"status|TEXT|1|NULL|1", "inodeIDs|TEXT|1|NULL|0"}},
      {"fpecachefilesinfotable",
       {"inodeId|INTEGER|1|NULL|1", "hardLinkDataId|TEXT|0|NULL|0", "cloneFileDataId|TEXT|0|NULL|0"}},
  };
  return schema;
}

TEST_F(MigrationManagerTest, FreshDatabaseReachesTheNewestSchemaWithItsInitialRows) {
  {
    // The capture starts before the database is built because the migration logs during
    // construction. The clock, exit signal and mutex also come first, so that they are destroyed
    // after the database that was given them.
    dbtest::LogCapture log;
    DefaultSystemClock clock;
    ExitSignal exitSignal;
    CheckableMutex mutex;
    FpeDatabase database(std::make_shared<MacCounterMaintainer>(), file_, logs_, clock, true, exitSignal,
                         mutex);
    EXPECT_EQ(log.startingWith("Beginning database migration"),
              std::vector<std::string>{"Beginning database migration from fresh install to 74"});
    // A fresh install logs no line per step, unlike the upgrade of an existing file.
    EXPECT_TRUE(log.startingWith("Current db version: ").empty());
    EXPECT_EQ(log.countExactly("Migration Done"), 1u);
  }  // closed: what follows reads the file as the engine left it

  io::sqlite::db db(file_.string(), kOpenFlags);
  EXPECT_EQ(MigrationManager::latestVersion(), 74);
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "74");

  // The query takes in all tables, so a left-over one, such as the filetree table of step 1, fails
  // the comparison just as a missing one does.
  Rows tables = dbtest::query(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> tableNames;
  for (const auto& row : tables) {
    tableNames.push_back(row[0]);
  }
  std::vector<std::string> expectedNames;
  for (const auto& [name, columns] : expectedSchema()) {
    expectedNames.push_back(name);
    // A mismatch does not end the test, so one run reports all differing tables, each by name.
    EXPECT_EQ(dbtest::tableInfo(db, name), columns) << "table " << name;
  }
  // SQLite's default collation and std::string both compare bytes, so the two lists line up:
  // fpeDomainIdentifierTracker comes before fpecachefilesinfotable because 'D' sorts before 'c'.
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(tableNames, expectedNames);

  // SQLite stores a NULL sql text for the indexes it creates itself, for example for the TEXT
  // primary key of counters. The condition leaves those out and keeps the ones created by a
  // statement.
  EXPECT_EQ(dbtest::query(
                db,
                "SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql "
                "IS NOT NULL ORDER BY name"),
            Rows({{"index", "ageIndex", "cachefiles"},
                  {"trigger", "createItemTrackerCleanup", "fsnodes"},
                  // Added by the engine's database on top of the schema steps.
                  {"index", "itemChangeFLEMappingInodeIdIndex", "itemChangeFLEMapping"},
                  {"index", "parentInodeIdIndex", "fsnodes"},
                  {"index", "touchSequenceIndex", "cachefiles"}}));
  // Integers are compared as text here. The 3 is the same first inode number that step 1 puts into
  // filetree.
  EXPECT_EQ(dbtest::query(db, "SELECT key, value FROM counters ORDER BY key"),
            Rows({{"nextFileLevelEventId", "1"}, {"nextInodeId", "3"}}));
  EXPECT_EQ(dbtest::query(db, "SELECT key, value FROM fpecounters"),
            Rows({{"nextWorkingSetSyncAnchor", "1"}}));
  // The textual form is 8-4-4-4-12 digits with four hyphens, 36 characters in all. The version
  // digit opens the third group, at index 8+1+4+1 = 14.
  const std::string domain = dbtest::scalar(db, "SELECT domainIdentifier FROM fpeDomainIdentifierTracker");
  EXPECT_EQ(domain.size(), 36u);
  EXPECT_EQ(domain[14], '4') << "a random (version 4) identifier: " << domain;
  // Unlike the table list above, this also covers indexes and triggers, and LIKE ignores ASCII
  // case.
  EXPECT_EQ(dbtest::scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'cf%'"), "0");

  // The trigger empties the create-item tracker of a deleted node.
  dbtest::execScript(
      db,
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, inodeId) VALUES (1, 2, 420, 'a', 0, 0, 0, 0, 0, '', 0, 0, 0, 7);"
      "INSERT INTO createItemTracker VALUES ('x', 7, 2, 'a'), ('y', 8, 2, 'b');"
      "DELETE FROM fsnodes WHERE inodeId = 7;");
  // Row x holds inode 7 and goes with its node; row y holds inode 8 and stays, which shows that
  // the trigger deletes by inode and does not clear the table.
  EXPECT_EQ(dbtest::query(db, "SELECT fpeId FROM createItemTracker"), Rows({{"y"}}));
}

// An identifier fixed in the schema step would pass the length and version checks of the previous
// test; only comparing two databases shows that it is generated for each one.
TEST_F(MigrationManagerTest, TwoFreshDatabasesGetDifferentDomainIdentifiers) {
  dbtest::createAtVersion(file_, 74);
  dbtest::createAtVersion((dir_ / "second.db").string(), 74);
  io::sqlite::db first(file_.string(), kOpenFlags);
  io::sqlite::db second((dir_ / "second.db").string(), kOpenFlags);
  EXPECT_NE(dbtest::scalar(first, "SELECT domainIdentifier FROM fpeDomainIdentifierTracker"),
            dbtest::scalar(second, "SELECT domainIdentifier FROM fpeDomainIdentifierTracker"));
}

TEST_F(MigrationManagerTest, NewerDatabaseIsRefusedUntouched) {
  dbtest::createAtVersion(file_, 74);
  io::sqlite::db db(file_.string(), kOpenFlags);
  // One above the newest known version is the smallest value that has to be refused.
  db.exec("UPDATE version SET version = 75");
  try {
    // Fresh installs are allowed here, so the refusal can only come from the version check.
    MigrationManager(db, logs_, true);
    FAIL() << "a newer database was accepted";
  } catch (const NewVersionFoundMigrationException& e) {
    EXPECT_EQ(exceptionMessage(e), "Found newer version of database than app can handle");
    // The lookup returns null when the exception carries no version, so this assertion has to stop
    // the test before the next line dereferences the result.
    ASSERT_NE(boost::get_error_info<exceptionDBVersion>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<exceptionDBVersion>(e), 75);
  }
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "75");
}

TEST_F(MigrationManagerTest, FreshInstallThatIsNotAllowedLeavesOnlyTheEmptyVersionTable) {
  io::sqlite::db db(file_.string(), kOpenFlags);
  // The version table is created before the fresh-install check, so it remains after the refusal.
  // Its first row is inserted by step 1, hence an empty table proves that no step ran.
  EXPECT_THROW(MigrationManager(db, logs_, false), FpeDomainDetectedOnNewInstallException);
  EXPECT_EQ(dbtest::query(db, "SELECT name FROM sqlite_master"), Rows({{"version"}}));
  EXPECT_EQ(dbtest::scalar(db, "SELECT COUNT(*) FROM version"), "0");
  // An existing database is not a fresh install: the refusal applies only to new ones.
  dbtest::createAtVersion(file_, 40);
  // The flag is still false, but a stored version of 40 makes this an upgrade, and steps 41 to 74
  // run.
  EXPECT_NO_THROW(MigrationManager(db, logs_, false));
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "74");
}

TEST_F(MigrationManagerTest, OlderDatabaseLogsEachStepButTheEmptyOne) {
  dbtest::createAtVersion(file_, 9);
  // Capturing starts only now, so that the creation of the version 9 file leaves no lines in the
  // log.
  dbtest::LogCapture log;
  io::sqlite::db db(file_.string(), kOpenFlags);
  MigrationManager(db, logs_, true);
  EXPECT_EQ(log.startingWith("Beginning database migration"),
            std::vector<std::string>{"Beginning database migration from 9 to 74"});
  std::vector<std::string> expected;
  // Each line names the version before its step: step 11 logs 10 and step 74 logs 73. Step 10
  // would log 9 but is the empty entry, so 65 versions are passed with 64 lines.
  for (int version = 10; version <= 73; ++version) {
    expected.push_back("Current db version: " + std::to_string(version));
  }
  EXPECT_EQ(log.startingWith("Current db version: "), expected);
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "74");

  // At the newest version nothing runs and nothing is logged.
  dbtest::LogCapture quiet;
  // Repeats the construction on the same connection, now with 74 stored, so there are no steps
  // left between the stored and the target version.
  MigrationManager(db, logs_, true);
  EXPECT_TRUE(quiet.texts().empty());
}

TEST_F(MigrationManagerTest, FailingStepKeepsTheLastCommittedVersionAndRollsItsOwnChangesBack) {
  dbtest::createAtVersion(file_, 35);
  io::sqlite::db db(file_.string(), kOpenFlags);
  // Step 36 creates four tables without IF NOT EXISTS; the last one already exists here.
  db.exec("CREATE TABLE fpeInstanceTracker (x INTEGER)");
  try {
    MigrationManager(db, logs_, true);
    FAIL() << "the step did not fail";
  } catch (const io::sqlite::error& e) {
    // SQLite reports a CREATE TABLE for an existing name with its generic error code.
    EXPECT_EQ(e.code, SQLITE_ERROR);
  }
  // The version update shares the failed step's transaction, so the file still says 35 and a later
  // run would start again at step 36.
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "35");
  // The tables that the step created before the clash must be gone, or its CREATE statements would
  // fail on them at the next attempt.
  EXPECT_EQ(dbtest::scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'itemChange%'"), "0");
}

TEST_F(MigrationManagerTest, EndVersionBeyondTheStepsFailsAfterCommittingTheDefinedOnes) {
  io::sqlite::db db(file_.string(), kOpenFlags);
  try {
    // Asking for 76 rather than 75 tells the requested version apart from the first undefined one,
    // which is what the exception reports.
    MigrationManager(db, logs_, true, 76);
    FAIL() << "an undefined step ran";
  } catch (const MigrationException& e) {
    EXPECT_EQ(exceptionMessage(e),
              "Attempting to migrate to a schema for a version that has not been defined");
    EXPECT_EQ(*boost::get_error_info<exceptionDBVersion>(e), 75);
  }
  // Steps 1 to 74 were committed one by one before the failure, so they are kept.
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "74");
}

}  // namespace
}  // namespace kiv
