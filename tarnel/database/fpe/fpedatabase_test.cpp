/*
 * Runs the database object against a real SQLite file: rows go in through its methods and are then
 * checked with raw SQL or by loading the tables back. The file, mutex and clock last for the whole
 * test, while the database object and its in-memory counters can be replaced to imitate a restart.
 * Writes made inside a transaction scope are kept only if commit is called before the scope ends.
 * Query results are compared as text, so numbers appear as strings and an SQL NULL reads as the
 * text NULL.
 */
#include "tarnel/database/fpe/fpedatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "sync_types.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/tables/tablestestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::fpefsnodeRow;
using dbtest::fsnodeRow;
using Column = std::vector<std::string>;

// Members are built in declaration order, so the directory exists and the mutex is held before the
// constructor body opens the database. Destruction runs backwards: the database object goes first,
// while the lock, clock and directory it was given are still there. Keep database_ last when
// adding members it depends on.
class FpeDatabaseTest : public ::testing::Test {
 protected:
  FpeDatabaseTest() { reopen(); }

  // A new database object on the same file, as after a restart, with fresh in-memory counters.
  void reopen() {
    // The old object is destroyed before the new one opens the same file, so the two never
    // overlap. On the first call the pointer is null and this does nothing.
    database_.reset();
    // The test and the database object share this maintainer, so ids taken through counters_ show
    // up in the counter rows the database object writes.
    counters_ = std::make_shared<MacCounterMaintainer>();
    database_ = std::make_unique<FpeDatabase>(counters_, (dir_ / "tarnelfs.db").string(),
                                              (dir_ / "logs").string(), clock_, true, exitSignal_, mutex_);
  }

  // Works straight on the connection, so counters_ learns nothing of the inode ids used in the
  // script.
  void exec(const std::string& script) { dbtest::execScript(database_->connection(), script); }
  std::string value(const std::string& sql) { return dbtest::scalar(database_->connection(), sql); }
  // Keeps the first column of each row and gives an empty vector when no row matches. The order is
  // whatever SQLite returns, so a query expected to give several rows needs an ORDER BY.
  Column column(const std::string& sql) {
    Column values;
    for (const auto& row : dbtest::query(database_->connection(), sql)) {
      values.push_back(row[0]);
    }
    return values;
  }

  // The cached data is named after the inode, for example data-4 for inode 4, and the interval set
  // starts empty.
  std::shared_ptr<FpeCacheFile> cacheFile(std::uint64_t inode, std::uint64_t size) {
    return std::make_shared<FpeCacheFile>(cache_.dependencies, InodeId(inode),
                                          "data-" + std::to_string(inode), size, IntervalSet());
  }

  kiv::test::TempDir dir_;
  kiv::test::CacheFixture cache_;
  ManualSystemClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
  // Row operations run under the engine-wide mutex; the test holds it throughout.
  CheckableMutexLock engineLock_{mutex_};
  std::shared_ptr<MacCounterMaintainer> counters_;
  std::unique_ptr<FpeDatabase> database_;
};

// Follows one small tree through insert, update, restart and removal, checking that the stored
// counters keep pace with the ids handed out.
TEST_F(FpeDatabaseTest, NodeAndEventRowsAreWrittenWithTheirCounters) {
  FSFolderPtr root = FileTree::generateRootFolder();
  // The folder takes inode 3 and the file inode 4, which leaves 5 as the next id expected in the
  // counters table.
  auto folder = std::make_shared<MacFSFolder>(root, "Docs", counters_->takeNextInodeId());
  root->addChild(folder);
  auto file = std::make_shared<MacFSFile>(folder, "a.txt", counters_->takeNextInodeId());
  folder->addChild(file);
  {
    TransactionsOnThread transactions(*database_);
    database_->insert(*root, nullptr);
    database_->insert(*folder, nullptr);
    // Only this node is given a cache file, so cachefiles ends up with a single row while three
    // nodes are stored.
    database_->insert(*file, cacheFile(4, 10));
    transactions.commit();
  }
  EXPECT_EQ(value("SELECT value FROM counters WHERE key='nextInodeId'"), "5");
  EXPECT_EQ(column("SELECT inodeId FROM cachefiles"), Column{"4"});

  auto grown = cacheFile(4, 25);
  file->setName("b.txt");
  database_->update(*file, grown);
  database_->update(*folder, nullptr);
  // The inner join drops the root and the folder, which have no cache row. The file's new name and
  // size are concatenated: b.txt and 25 give b.txt25.
  EXPECT_EQ(value("SELECT name || size FROM fsnodes JOIN cachefiles USING(inodeId)"), "b.txt25");

  // The two events take ids 7 and 8, so the stored counter must read 9. Removing event 7 then
  // leaves 8.
  counters_->nextFileLevelEventId = 7;
  for (int i = 0; i < 2; ++i) {
    FileLevelEvent event;
    event.__set_eventId(static_cast<std::int64_t>(counters_->takeNextFileLevelEventId()));
    database_->insert(event);
  }
  EXPECT_EQ(value("SELECT value FROM counters WHERE key='nextFileLevelEventId'"), "9");
  database_->removeFles(7);
  EXPECT_EQ(column("SELECT eventId FROM fles"), Column{"8"});

  // From here on everything comes from the file: the new counters object knows nothing of the ids
  // used above.
  reopen();
  EXPECT_EQ(database_->countersTable().getNextInodeId(), InodeId(5));
  InodeIdToFSNodeMap nodes;
  database_->nodesTable().deserialize(nodes);
  ASSERT_EQ(nodes.size(), 3u);
  // The path is put together from the loaded parent links, so it shows that both the new name and
  // the folder relation were stored.
  EXPECT_EQ(nodes.at(InodeId(4))->getLocalPath(), "/Docs/b.txt");
  database_->remove(*nodes.at(InodeId(4)));
  database_->removeCacheFile(InodeId(4));
  // The two counts are joined as text: 2 nodes, the root and Docs, followed by 0 cache files. It
  // does not mean twenty.
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM fsnodes) || (SELECT COUNT(*) FROM cachefiles)"), "20");
}

// Node 10 is renamed onto the name of node 11. Node 11's own rows go in each case, while its cache
// rows go only as far as the arguments say.
TEST_F(FpeDatabaseTest, RenameOverwriteRemovesOnlyTheRowsItIsGiven) {
  struct Case {
    std::optional<InodeId> overwrittenCacheInode;
    bool hasBackgroundRow;
    const char* cacheRowsLeft;
    const char* backgroundRowsLeft;
  };
  // Without an inode for the overwritten cache file both rows stay, even though the background
  // flag is true. With inode 11 the cache row goes, and the background row goes only if the flag
  // is set as well.
  const Case cases[] = {
      {std::nullopt, true, "1", "1"},
      {InodeId(11), false, "0", "1"},
      {InodeId(11), true, "0", "0"},
  };
  for (const Case& c : cases) {
    // The cases share one database, so rows left by the previous case must be cleared or inodes 10
    // and 11 would be inserted twice.
    exec(
        "DELETE FROM fsnodes; DELETE FROM fpefsnodes; DELETE FROM cachefiles; DELETE FROM "
        "backgroundcachefiles;");
    FSFolderPtr root = FileTree::generateRootFolder();
    auto renamed = std::make_shared<MacFSFile>(root, "new", InodeId(10));
    auto overwritten = std::make_shared<MacFSFile>(root, "old", InodeId(11));
    database_->insert(*renamed, nullptr);
    database_->insert(*overwritten, cacheFile(11, 1));
    database_->insertBackgroundCacheFile(InodeId(11), "bg-11");
    // The name is changed in memory first; the update call then stores it and removes the
    // overwritten node, so a single node called old remains.
    renamed->setName("old");
    database_->updateForRenameOverwrite(*renamed, nullptr, *overwritten, c.overwrittenCacheInode,
                                        c.hasBackgroundRow);
    EXPECT_EQ(column("SELECT name FROM fsnodes"), Column{"old"});
    EXPECT_EQ(column("SELECT inodeId FROM fpefsnodes"), Column{"10"});
    EXPECT_EQ(value("SELECT COUNT(*) FROM cachefiles"), c.cacheRowsLeft);
    EXPECT_EQ(value("SELECT COUNT(*) FROM backgroundcachefiles"), c.backgroundRowsLeft);
  }
}

// Folder 10 is marked and holds files 11 and 12 plus the unmarked folder 13, which holds file 14.
// The counts are therefore one folder and two files, with a size of 10 + 20 = 30. Descending into
// folder 13 would give three files and 430. An empty result must read as 0, including the sum,
// which SQL's SUM alone would give as NULL.
TEST_F(FpeDatabaseTest, MarkedForOfflineCountsTakeOnlyDirectChildren) {
  EXPECT_EQ(database_->getNumMFOedFolders(), 0);
  EXPECT_EQ(database_->getNumMFOedFiles(), 0);
  EXPECT_EQ(database_->getTotalSizeOfMFOedFiles(), 0);
  exec(fsnodeRow(10, false, 2, ", markForOffline", ", 1") + fsnodeRow(11, true, 10) +
       fsnodeRow(12, true, 10) + fsnodeRow(13, false, 10, ", markForOffline", ", 0") +
       fsnodeRow(14, true, 13) +
       "INSERT INTO cachefiles VALUES (1, 'a', 0, 10, 10, '', 11, NULL);"
       "INSERT INTO cachefiles VALUES (2, 'b', 0, 20, 20, '', 12, NULL);"
       "INSERT INTO cachefiles VALUES (3, 'c', 0, 400, 400, '', 14, NULL);");
  EXPECT_EQ(database_->getNumMFOedFolders(), 1);
  EXPECT_EQ(database_->getNumMFOedFiles(), 2);
  EXPECT_EQ(database_->getTotalSizeOfMFOedFiles(), 30);
}

TEST_F(FpeDatabaseTest, WorkingSetChangesAreRemovedInChunksWithinTheParameterLimit) {
  // Lowers the limit on this connection only, so the chunking is tested whatever limit the SQLite
  // library was built with.
  sqlite3_limit(database_->connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
  std::vector<std::uint64_t> anchors;
  {
    TransactionsOnThread transactions(*database_);
    for (std::uint64_t anchor = 1; anchor <= 2001; ++anchor) {
      database_->insertWorkingSetSyncAnchorToChangedItem(anchor, InodeId(anchor % 7));
      // Anchor 1001 is stored but left off the removal list, so it must be the sole survivor. The
      // list holds 2,000 anchors and the table 2,001 rows, plus the repeat of anchor 5 added
      // below.
      if (anchor != 1001) {
        anchors.push_back(anchor);
      }
    }
    database_->insertWorkingSetSyncAnchorToChangedItem(5, InodeId(99));  // an anchor stored twice
    transactions.commit();
  }
  // An empty list must remove nothing; all 2,002 rows are still there afterwards.
  database_->removeWorkingSetSyncAnchorToChangedItem({});
  EXPECT_EQ(value("SELECT COUNT(*) FROM workingsetsyncanchortochangeditem"), "2002");
  // 2,000 anchors need three statements at 999 parameters each; one would be refused.
  database_->removeWorkingSetSyncAnchorToChangedItem(anchors);
  // The chunks hold 999, 999 and 2 anchors. Both rows of anchor 5 go with its one entry in the
  // list.
  EXPECT_EQ(column("SELECT syncAnchor FROM workingsetsyncanchortochangeditem"), Column{"1001"});

  exec(
      "DELETE FROM workingsetsyncanchortochangeditem;"
      "INSERT INTO workingsetsyncanchortochangeditem VALUES (5, 9), (6, 9), (7, 4), (5, 8);");
  SyncAnchorToChangedItemMap changes;
  database_->workingSetSyncAnchorToChangedItemTable().deserialize(changes);
  // Anchor 5 was inserted with inode 9 and then with 8, and the map keeps 9. Four rows were read,
  // but the map has three entries.
  EXPECT_EQ(changes, (SyncAnchorToChangedItemMap{{5, InodeId(9)}, {6, InodeId(9)}, {7, InodeId(4)}}));
  EXPECT_EQ(database_->getNumNonUniqueWSChangesRowsAtLastDeserialization(), 4u);
  EXPECT_EQ(database_->getNumUniqueWSChangesItemsAtLastDeserialization(), 3u);
  database_->updateNextWorkingSetSyncAnchor(42);
  EXPECT_EQ(database_->fpeCountersTable().getNextWorkingSetSyncAnchor(), 42u);
}

// A reservation is keyed by cloud id and item type together, so the same id yields inode 3 as a
// file and inode 4 as a folder. Asking again returns the stored inode without using up another.
TEST_F(FpeDatabaseTest, ReservedInodesAreNeverHandedOutAgainAfterARestart) {
  dbtest::LogCapture log;
  const InodeId file = database_->resolveOrReserveInodeForKivId("cloud-1", ItemType::FILE);
  EXPECT_EQ(file, InodeId(3));
  EXPECT_EQ(database_->resolveOrReserveInodeForKivId("cloud-1", ItemType::FILE), file);
  EXPECT_TRUE(log.contains("fpeReservedInode existing reservation: kivId=cloud-1 itemType=0 inodeId=3"));
  const InodeId folder = database_->resolveOrReserveInodeForKivId("cloud-1", ItemType::FOLDER);
  EXPECT_EQ(folder, InodeId(4));
  EXPECT_EQ(counters_->nextInodeId, 5u);

  // No node row was written, yet the counter row already moved past the reservations.
  reopen();
  EXPECT_EQ(database_->countersTable().getNextInodeId(), InodeId(5));
  EXPECT_EQ(database_->getReservedInodeForKivId("cloud-1", ItemType::FOLDER), folder);
  EXPECT_EQ(database_->getReservedInodeEntryForInode(file),
            (FpeReservedInodeEntry{"cloud-1", ItemType::FILE, file}));
  database_->removeReservedInodeForInode(file);
  EXPECT_EQ(database_->getReservedInodeEntryForInode(file), std::nullopt);
  EXPECT_EQ(database_->getReservedInodeForKivId("cloud-1", ItemType::FILE), std::nullopt);

  // Inside a unit of work that rolls back, reservation and counter go back together.
  counters_->nextInodeId = 5;
  {
    // The scope ends without a commit, which undoes the reservation of inode 5 together with the
    // counter change to 6.
    TransactionsOnThread transactions(*database_);
    EXPECT_EQ(database_->resolveOrReserveInodeForKivId("cloud-2", ItemType::FILE), InodeId(5));
  }
  EXPECT_EQ(database_->getReservedInodeForKivId("cloud-2", ItemType::FILE), std::nullopt);
  EXPECT_EQ(database_->countersTable().getNextInodeId(), InodeId(5));
}

TEST_F(FpeDatabaseTest, CreateItemTrackerReimportAndThumbnailRows) {
  EXPECT_EQ(database_->maybeGetCreateItemTrackerRow("fpe-1"), std::nullopt);
  database_->insertCreateItemTrackerRow("fpe-1", InodeId(10), InodeId(2), "draft");
  // The argument order differs from the insert: here the name comes before the second inode. The
  // row is found by its first inode, not by the string key it was inserted with.
  database_->updateCreateItemTrackerRow(InodeId(10), "final", InodeId(7));
  EXPECT_EQ(database_->maybeGetCreateItemTrackerRow("fpe-1"),
            (FpeDatabase::CreateItemTrackerRow{InodeId(10), InodeId(7), "final"}));
  database_->deleteCreateItemTrackerRow(InodeId(10));
  EXPECT_EQ(database_->maybeGetCreateItemTrackerRow("fpe-1"), std::nullopt);

  EXPECT_EQ(database_->getFpeReimportTime("reimport"), std::nullopt);
  database_->updateFpeReimportTime("reimport", 1700000000);
  // A stored time is not overwritten: a second write for the same key throws, and the key must be
  // deleted before a new time is accepted.
  try {
    database_->updateFpeReimportTime("reimport", 1700000001);
    ADD_FAILURE() << "second time stamp stored";
  } catch (const io::sqlite::error& e) {
    // SQLite's extended result codes carry the primary code in the low byte. For example, 1555 &
    // 0xff is 19, which is SQLITE_CONSTRAINT, so the check holds with extended codes on or off.
    EXPECT_EQ(e.code & 0xff, SQLITE_CONSTRAINT);
  }
  database_->deleteFpeReimportTime("reimport");
  database_->updateFpeReimportTime("reimport", 1700000002);
  EXPECT_EQ(database_->getFpeReimportTime("reimport"), std::optional<std::uint64_t>(1700000002));

  EXPECT_EQ(database_->getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::ITEM_NOT_ON_KIV), std::nullopt);
  database_->updateFpeInodeIDsForThumbnailError(ThumbnailStatusCode::ITEM_NOT_ON_KIV, "1,2");
  // Unlike the reimport time, this entry is replaced: the list becomes 3, not 1,2,3. The status is
  // stored by name rather than by number.
  database_->updateFpeInodeIDsForThumbnailError(ThumbnailStatusCode::ITEM_NOT_ON_KIV, "3");
  EXPECT_EQ(dbtest::query(database_->connection(), "SELECT status, inodeIDs FROM fpethumbnailerrors"),
            (dbtest::Rows{{"ITEM_NOT_ON_KIV", "3"}}));
  EXPECT_EQ(database_->getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::ITEM_NOT_ON_KIV),
            std::optional<std::string>("3"));
  // A status number outside the enum is refused with an exception instead of being stored under a
  // made-up name.
  EXPECT_THROW(database_->updateFpeInodeIDsForThumbnailError(static_cast<ThumbnailStatusCode::type>(42), "x"),
               EnumException);
}

TEST_F(FpeDatabaseTest, MigrationToFileProviderFillsOnlyMissingContentFlagsFromCacheRows) {
  // Inodes 10 and 11 have an empty flag and cache rows whose third value is 0 and 1, which must
  // give flags 1 and 0. Inode 12 has no cache row and stays NULL. Inode 13 already has 0 and keeps
  // it, although its cache row alone would give 1.
  exec(fsnodeRow(10, true, 2) + fpefsnodeRow(10, "NULL") + fsnodeRow(11, true, 2) + fpefsnodeRow(11, "NULL") +
       fsnodeRow(12, true, 2) + fpefsnodeRow(12, "NULL") + fsnodeRow(13, true, 2) + fpefsnodeRow(13, "0") +
       "INSERT INTO cachefiles VALUES (1, 'a', 0, 0, 0, '', 10, NULL);"
       "INSERT INTO cachefiles VALUES (2, 'b', 1, 0, 0, '', 11, NULL);"
       "INSERT INTO cachefiles VALUES (3, 'c', 0, 0, 0, '', 13, NULL);");
  const Column expected = {"1", "0", "NULL", "0"};
  engineLock_.unlock();  // the migration takes the engine-wide mutex itself
  // The second run must change nothing, so the migration can be repeated on a database that has
  // already been through it.
  for (int run = 0; run < 2; ++run) {
    database_->migrateToFileProvider();
    EXPECT_EQ(column("SELECT isLastContentChangeRemote FROM fpefsnodes WHERE inodeId>=10 ORDER BY inodeId"),
              expected);
  }
}

TEST_F(FpeDatabaseTest, BookkeepingTablesKeepWhatTheExtensionWasTold) {
  // Delete tombstones: repeated pairs collapse on load; removal is per enumerator.
  database_->insertDeleteTombstoneFolderToEnumerator(InodeId(10), "enum-a");
  database_->insertDeleteTombstoneFolderToEnumerator(InodeId(10), "enum-a");
  database_->insertDeleteTombstoneFolderToEnumerator(InodeId(10), "enum-b");
  database_->insertDeleteTombstoneFolderToEnumerator(InodeId(11), "enum-b");
  database_->insertDeleteTombstoneEnumeratorToDeletedItem("enum-a", InodeId(20));
  database_->insertDeleteTombstoneEnumeratorToDeletedItem("enum-a", InodeId(21));
  database_->insertDeleteTombstoneEnumeratorToDeletedItem("enum-b", InodeId(20));
  // Removing enum-b also empties folder 11, which had no other enumerator, so that folder is
  // absent from the loaded map. Item 20 was recorded for both enumerators and remains under
  // enum-a.
  database_->removeDeleteTombstoneFolderToEnumerator("enum-b");
  database_->removeDeleteTombstoneEnumeratorToDeletedItem("enum-b");
  FolderToEnumeratorsMap folders;
  database_->deleteTombstoneFolderToEnumeratorTable().deserialize(folders);
  EXPECT_EQ(folders, (FolderToEnumeratorsMap{{InodeId(10), {"enum-a"}}}));
  EnumeratorToDeletedItemsMap deleted;
  database_->deleteTombstoneEnumeratorToDeletedItemTable().deserialize(deleted);
  EXPECT_EQ(deleted, (EnumeratorToDeletedItemsMap{{"enum-a", {InodeId(20), InodeId(21)}}}));
  database_->truncateDeleteTombstoneFolderToEnumerator();
  database_->truncateDeleteTombstoneEnumeratorToDeletedItem();
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM deletetombstonefoldertoenumerator) + "
                  "(SELECT COUNT(*) FROM deletetombstoneenumeratortodeleteditem)"),
            "0");

  // The extension instance: one row, the latest.
  std::string instance = "stale";
  database_->fpeInstanceTrackerTable().deserialize(instance);
  EXPECT_EQ(instance, "");
  database_->startTrackingFpeInstanceId("instance-1");
  database_->startTrackingFpeInstanceId("instance-2");
  database_->fpeInstanceTrackerTable().deserialize(instance);
  EXPECT_EQ(instance, "instance-2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM fpeInstanceTracker"), "1");

  // Per item: the instance and the operation of the last change.
  EXPECT_EQ(database_->fpeInstanceIdForInode(InodeId(10)), "");
  database_->insertOrReplaceInodeForFpeInstanceId(InodeId(10), "instance-1");
  database_->insertOrReplaceInodeForFpeInstanceId(InodeId(10), "instance-2");
  EXPECT_EQ(database_->fpeInstanceIdForInode(InodeId(10)), "instance-2");
  database_->truncateItemChangeFpeInstanceIdTable();
  EXPECT_EQ(database_->fpeInstanceIdForInode(InodeId(10)), "");

  EXPECT_EQ(database_->getItemChangeFpeOperationType(InodeId(10)), std::nullopt);
  EXPECT_EQ(database_->getItemChangeSystemId(InodeId(10)), std::nullopt);
  database_->updateItemChangeFpeOperationType(InodeId(10), "system-10", FpeOperationType::Create);
  EXPECT_EQ(database_->getItemChangeSystemId(InodeId(10)), std::optional<std::string>("system-10"));
  database_->updateItemChangeFpeOperationType(InodeId(10), FpeOperationType::RenameOrMove);
  EXPECT_EQ(database_->getItemChangeFpeOperationType(InodeId(10)), FpeOperationType::RenameOrMove);
  // quote() tells a real NULL, printed bare, from a stored text, printed in quotes. The update
  // without a system id has replaced system-10 with NULL.
  EXPECT_EQ(value("SELECT quote(systemId) FROM itemChangeFPEOperationType"), "NULL");
  // An item with a row but a NULL system id yields an empty string, whereas an item with no row
  // yields nullopt as above. Callers can tell the two apart.
  EXPECT_EQ(database_->getItemChangeSystemId(InodeId(10)), std::optional<std::string>(""));

  // The domain row written with the schema, and the banned processes.
  std::string domain;
  database_->fpeDomainIdentifierTrackerTable().deserialize(domain);
  EXPECT_EQ(domain.size(), 36u);
  database_->insertBlockedProcess("zeta");
  database_->insertBlockedProcess("alpha");
  database_->insertBlockedProcess("zeta");
  // The repeated name is stored once, and the list follows first insertion, not the alphabet.
  EXPECT_EQ(database_->getBlockedProcesses(), (std::vector<std::string>{"zeta", "alpha"}));
}

// Each creation and change reads and prunes its item's event mappings, which stay until the sync
// application confirms the events: those must be lookups, not scans, also after a restart.
TEST_F(FpeDatabaseTest, ItemLookupsOfTheEventMappingsUseAnIndex) {
  reopen();
  for (const std::string sql :
       {"SELECT inodeId, fleEventId, fleProcessedInEngine, fleInodeId, operationType, oldParentInodeId, "
        "processingDone FROM itemChangeFLEMapping WHERE inodeId=?",
        "DELETE FROM itemChangeFLEMapping WHERE inodeId=? AND fleProcessedInEngine=1 AND processingDone=1"}) {
    // EXPLAIN QUERY PLAN describes the statement without running it, so the placeholder needs no
    // value and the DELETE removes nothing.
    const dbtest::Rows plan = dbtest::query(database_->connection(), "EXPLAIN QUERY PLAN " + sql);
    // A single plan row means one access to the table and no extra sorting or scanning step. The
    // last column holds the description that names the index.
    ASSERT_EQ(plan.size(), 1u) << sql;
    EXPECT_NE(plan[0].back().find("INDEX itemChangeFLEMappingInodeIdIndex"), std::string::npos)
        << sql << ": " << plan[0].back();
  }
}

}  // namespace
}  // namespace kiv
