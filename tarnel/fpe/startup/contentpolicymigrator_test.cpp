/*
 * Runs the migration over the fixture's tree, cache and database and checks the traces it leaves:
 * metadata versions in memory and in the rows, changes in the tracker and its table, the stored
 * preference, and the signal to the domain. The fixture holds the engine mutex during a test, so
 * migrate() gives it up for the call and takes it back afterwards. The last test builds the same
 * parts by hand, because its migration must start before the cache is ready.
 */
#include "tarnel/fpe/startup/contentpolicymigrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::Rows;

// Keeps each signal it is given and whether the engine mutex was held by anyone meanwhile.
class MigrationSignalDomain : public test::NullFpeDomain {
 public:
  explicit MigrationSignalDomain(CheckableMutex& engineMutex) : engineMutex_(engineMutex) {}

  void signalSystemForChanges(const std::vector<std::uint64_t>& inodes,
                              std::chrono::milliseconds timeout) override {
    signalled.push_back(inodes);
    timeouts.push_back(timeout);
    mutexHeld.push_back(test::isTaken(engineMutex_));
  }

  // The three lists grow together, so the same index in each describes one signal.
  std::vector<std::vector<std::uint64_t>> signalled;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<bool> mutexHeld;

 private:
  CheckableMutex& engineMutex_;
};

// The drive as the application has it when the drive is mounted: tree, cache, database and the
// handler over them. The fixture's lock is released while the migrator runs, since it takes
// the engine mutex itself.
class ContentPolicyMigratorTest : public ::testing::Test, protected test::FleFixture {
 protected:
  ContentPolicyMigratorTest() {
    counters->nextWorkingSetSyncAnchor = 1;  // as the start-up load leaves it on a new drive
    // Makes the cache ready, so that the migrator's wait ends at once; the last test leaves this
    // out until its migration is waiting.
    cache->updateMaterializedItemsTracker({}, {}, true);
  }

  // Stores the node's row, so that the migration's writes can be read back.
  template <class Node>
  Node stored(Node node) {
    TransactionsOnThread transactions(*database);
    database->insert(*node, nullptr);
    transactions.commit();
    return node;
  }
  // The mark is set on the tree's node after its row is stored, which is enough because the
  // migrator asks for marks through the tree and not through the rows.
  FSFilePtr markedFile(const FSFolderPtr& parent, const std::string& name) {
    FSFilePtr node = stored(file(parent, name));
    node->setMarkForOffline(true);
    return node;
  }

  void migrate() {
    lock.unlock();
    try {
      migrator.migrateMFOAllowsEvictingContent();
    } catch (...) {
      // The lock must be back before the exception leaves, since the test that expects the failure
      // goes on to read the tree and the database.
      lock.lock();
      throw;
    }
    lock.lock();
  }

  // Reads the row and not the node, so that a version raised only in memory is noticed.
  std::string storedMetadataVersion(const MacFSNode& node) {
    return dbtest::scalar(
        database->connection(),
        "SELECT metadataVersion FROM fsnodes LEFT JOIN fpefsnodes USING(inodeId) WHERE inodeId=" +
            std::to_string(node.getInodeId().get()));
  }
  Rows workingSetRows() {
    return dbtest::query(database->connection(),
                         "SELECT changedItemId FROM workingsetsyncanchortochangeditem ORDER BY syncAnchor");
  }
  // Starts from anchor 0, just below the first anchor of 1 set in the constructor, so the first
  // change is included.
  std::unordered_set<InodeId> trackedChanges() const { return tracker.getChangesAfterSyncAnchor(0, 100); }

  FpeDataModificationHandler handler{*database, *cache,     *tree,       factory, sender,
                                     recording, exitSignal, engineMutex, clock,   ""};
  WorkingSetChangeTracker tracker{counters, {}};
  MigrationSignalDomain signalDomain{engineMutex};
  // Declared last because it keeps references to the signal domain, handler and tracker above,
  // which must be built before it and destroyed after it.
  ContentPolicyMigrator migrator{signalDomain, *isMarkedForOffline, *tree,      handler, tracker,
                                 *cache,       *database,           engineMutex};
};

TEST_F(ContentPolicyMigratorTest, MarkedFilesAreAnnouncedOnceWithTheirFolders) {
  const FSFolderPtr docs = stored(folder(root(), "Docs"));
  docs->setMarkForOffline(true);  // folders take no part: only files change their policy
  const FSFilePtr first = markedFile(docs, "a.txt");
  const FSFilePtr second = markedFile(docs, "b.txt");
  const FSFilePtr unmarked = stored(file(docs, "c.txt"));
  // New files start with the same version, so this number also serves for the second marked file
  // and the unmarked one.
  const std::uint64_t version = first->getMetadataVersion();

  migrate();

  ASSERT_EQ(signalDomain.signalled.size(), 1u);
  EXPECT_EQ(std::set<std::uint64_t>(signalDomain.signalled[0].begin(), signalDomain.signalled[0].end()),
            (std::set<std::uint64_t>{first->getInodeId().get(), second->getInodeId().get(),
                                     docs->getInodeId().get()}));
  // The comparison as sets would hide a repeated id; the size shows that the folder shared by both
  // files is listed once.
  EXPECT_EQ(signalDomain.signalled[0].size(), 3u);
  EXPECT_EQ(signalDomain.timeouts[0], std::chrono::milliseconds(90000));
  EXPECT_FALSE(signalDomain.mutexHeld[0]);
  EXPECT_EQ(
      logCount("Migration for content policy complete, 3 nodes have been signaled to system for changes"), 1);

  for (const FSFilePtr& marked : {first, second}) {
    EXPECT_EQ(marked->getMetadataVersion(), version + 1);
    EXPECT_EQ(storedMetadataVersion(*marked), std::to_string(version + 1));
  }
  EXPECT_EQ(unmarked->getMetadataVersion(), version);
  // The folder is signalled but is not itself a change: the tracker and its table hold only the
  // two files.
  EXPECT_EQ(trackedChanges(), (std::unordered_set<InodeId>{first->getInodeId(), second->getInodeId()}));
  EXPECT_EQ(workingSetRows(), (Rows{{std::to_string(first->getInodeId().get())},
                                    {std::to_string(second->getInodeId().get())}}));
  EXPECT_TRUE(database->getPreference(ContentPolicyMigrator::kMigratedToContentPolicyKey, false));

  // Once is enough: a later call changes and signals nothing.
  migrate();
  EXPECT_EQ(signalDomain.signalled.size(), 1u);
  EXPECT_EQ(first->getMetadataVersion(), version + 1);
  EXPECT_EQ(workingSetRows().size(), 2u);
  EXPECT_EQ(logCount("Migration for content policy skipped. previouslyRanThisMigration: 1, "
                     "isRunningVenturaOrLater: 1"),
            1);
}

TEST_F(ContentPolicyMigratorTest, ADriveWithoutMarkedFilesIsMigratedWithAnEmptySignal) {
  stored(file(root(), "plain.txt"));

  migrate();

  // The inner braces are one signal that carries no inode, as opposed to no signal at all.
  EXPECT_EQ(signalDomain.signalled, (std::vector<std::vector<std::uint64_t>>{{}}));
  EXPECT_TRUE(database->getPreference(ContentPolicyMigrator::kMigratedToContentPolicyKey, false));
  EXPECT_EQ(logCount("Migration for content policy complete, 0 nodes"), 1);
}

// The trigger rejects the working set row, which the migrator writes after it has raised the
// file's version. The checks therefore show that a step already done is undone, both in the node
// and in its row.
TEST_F(ContentPolicyMigratorTest, AFailedRunLeavesNothingAndRunsAgain) {
  const FSFilePtr marked = markedFile(root(), "a.txt");
  const std::uint64_t version = marked->getMetadataVersion();
  dbtest::execScript(database->connection(),
                     "CREATE TEMP TRIGGER failWorkingSet BEFORE INSERT ON workingsetsyncanchortochangeditem "
                     "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");

  EXPECT_THROW(migrate(), io::sqlite::error);
  EXPECT_EQ(marked->getMetadataVersion(), version);
  EXPECT_EQ(storedMetadataVersion(*marked), std::to_string(version));
  EXPECT_TRUE(trackedChanges().empty());
  // Asked without a default, so an absent preference can be told from one stored as false.
  EXPECT_EQ(database->getPreference(ContentPolicyMigrator::kMigratedToContentPolicyKey), std::nullopt);
  // The signal comes after the commit, which the failed run never reached.
  EXPECT_TRUE(signalDomain.signalled.empty());

  dbtest::execScript(database->connection(), "DROP TRIGGER failWorkingSet");
  migrate();
  // One above the version at the start, not two: the failed attempt left no increment behind.
  EXPECT_EQ(marked->getMetadataVersion(), version + 1);
  EXPECT_EQ(trackedChanges(), (std::unordered_set<InodeId>{marked->getInodeId()}));
  ASSERT_EQ(signalDomain.signalled.size(), 1u);
  EXPECT_EQ(signalDomain.signalled[0].size(), 2u);  // the file and the root
}

// The marks are read only once the extension has told the cache what the system holds; the
// wait lets others take the engine mutex.
TEST(ContentPolicyMigratorWaitTest, WaitsForTheCacheToBeReadyWithTheMutexFree) {
  test::FleFixture drive;
  FpeDataModificationHandler handler(*drive.database, *drive.cache, *drive.tree, drive.factory, drive.sender,
                                     drive.recording, drive.exitSignal, drive.engineMutex, drive.clock, "");
  WorkingSetChangeTracker tracker(drive.counters, {});
  MigrationSignalDomain domain(drive.engineMutex);
  ContentPolicyMigrator migrator(domain, *drive.isMarkedForOffline, *drive.tree, handler, tracker,
                                 *drive.cache, *drive.database, drive.engineMutex);
  // Log lines are counted from this point on, so whatever the set-up logged does not matter.
  const std::size_t mark = drive.logMark();
  // The migration takes the engine mutex on its own thread and could not begin while this one
  // holds it.
  drive.lock.unlock();

  std::thread migration([&] { migrator.migrateMFOAllowsEvictingContent(); });
  // The log line shows that the migration has reached the wait; checking earlier could pass merely
  // because the thread had not started.
  ASSERT_TRUE(test::waitUntil(
      [&] { return drive.logCount("Waiting for the SystemCacheTracker to be ready", mark) == 1; }));
  {
    // This lock can be taken only because the waiting migration has let go of the mutex. Neither
    // its start nor a skip has been logged yet, and the cache update made under the lock is what
    // lets it go on.
    CheckableMutexLock lock(drive.engineMutex);
    EXPECT_EQ(drive.logCount("Migration for content policy", mark), 0);
    drive.cache->updateMaterializedItemsTracker({}, {}, true);
  }
  // After the join no other thread touches the domain's lists, so they are read without a lock.
  migration.join();
  EXPECT_EQ(domain.signalled.size(), 1u);
  drive.lock.lock();
  EXPECT_TRUE(drive.database->getPreference(ContentPolicyMigrator::kMigratedToContentPolicyKey, false));
}

}  // namespace
}  // namespace kiv
