#include "tarnel/fpe/startup/fpedatabaseflefactory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync_types.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/tables/fpe/itemchangeflemappingtable.h"
#include "tarnel/fpe/filelevelevent/baseflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using dbtest::Rows;

// A drive's database across engine runs: each run opens the same tarnelfs.db with fresh
// counters, as the engine does at start, over one cache folder whose data files the test
// changes between runs.
class StartupLoadTest : public ::testing::Test {
 protected:
  struct Run {
    std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
    std::unique_ptr<FpeDatabase> database;
    FpeDeserializedData data;
    std::unique_ptr<FileTreeManager> tree;
  };

  // Opens the database and runs the start-up load; `withFactory` false leaves the database
  // without an event factory.
  std::unique_ptr<Run> start(bool withFactory = true) {
    auto run = std::make_unique<Run>();
    run->database =
        std::make_unique<FpeDatabase>(run->counters, dbFile(), logsDir(), clock_, true, exitSignal_, mutex_);
    run->database->connection().exec("PRAGMA synchronous = OFF");  // no durability needed; keeps tests quick
    if (withFactory) {
      run->database->setFleFactory(std::make_shared<FpeDatabaseFleFactory>());
    }
    run->data = run->database->deserializeAndGenerateFlesIfNecessary(dependencies_);
    return run;
  }

  // Builds the tree over the loaded nodes, as the engine does after the load.
  static FileTreeManager& tree(Run& run) {
    run.tree = std::make_unique<FileTreeManager>(std::make_unique<FileTree>(run.counters, run.data.nodes));
    return *run.tree;
  }

  // A file with a record of `size` bytes (all of them in its data file), stored with its row.
  // The caller holds the engine mutex.
  FSFilePtr addCachedFile(Run& run, const FSFolderPtr& parent, const std::string& name, std::uint64_t size,
                          bool dirty) {
    FSFilePtr file = run.tree->addFile(parent, name, {});
    IntervalSet intervals;
    intervals.add(Interval::right_open(0, size));
    auto record =
        std::make_shared<FpeCacheFile>(dependencies_, file->getInodeId(), "data-" + name, size, intervals);
    if (dirty) {
      record->markCacheFileDirty();
    }
    writeData(name, size);
    store(run, *file, record);
    return file;
  }

  static void store(Run& run, const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& record) {
    TransactionsOnThread transactions(*run.database);
    run.database->insert(node, record);
    transactions.commit();
  }

  void writeData(const std::string& name, std::uint64_t size) const {
    fs::create_directories(cacheDir());
    std::ofstream((cacheDir() / ("data-" + name)).string(), std::ios::binary) << std::string(size, 'x');
  }

  fs::path dbFile() const { return fs::path(dir_.path().string()) / "tarnelfs.db"; }
  fs::path logsDir() const { return fs::path(dir_.path().string()) / "logs"; }
  fs::path cacheDir() const { return fs::path(dir_.path().string()) / "cache"; }

  kiv::test::TempDir dir_;
  ManualSystemClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
  kiv::test::RecordingDownloader downloader_;
  kiv::test::FixedFreeSpaceChecker checker_;
  std::shared_ptr<CacheFileDependencies> dependencies_ =
      std::make_shared<CacheFileDependencies>(cacheDir(), downloader_, checker_, exitSignal_, clock_);
};

TEST_F(StartupLoadTest, MadeEventsTakeTheNextIdWithTheirRowsAndIgnoredPathsMakeNone) {
  auto run = start();
  FileTreeManager& manager = tree(*run);
  CheckableMutexLock lock(mutex_);
  const FSFolderPtr root = manager.getFileTree().getRootFolder();
  const FSFilePtr report = addCachedFile(*run, root, "report.txt", 4, true);
  const FSFilePtr hidden = addCachedFile(*run, root, ".DS_Store", 4, true);
  const std::uint64_t firstId = run->counters->nextFileLevelEventId;

  TransactionsOnThread transactions(*run->database);
  std::vector<FileLevelEvent> events;
  run->database->maybeCreateFle(*hidden, BaseFleFactory::getNodeMetadata(*hidden, 4),
                                BaseFleFactory::getNodeMetadata(*hidden, 8), events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(run->counters->nextFileLevelEventId, firstId);

  run->database->maybeCreateFle(*report, BaseFleFactory::getNodeMetadata(*report, 4),
                                BaseFleFactory::getNodeMetadata(*report, 8), events);
  transactions.commit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, static_cast<std::int64_t>(firstId));
  EXPECT_EQ(events[0].oldNode.size, 4);
  EXPECT_EQ(events[0].newNode.size, 8);
  EXPECT_EQ(run->counters->nextFileLevelEventId, firstId + 1);
  io::sqlite::db& db = run->database->connection();
  EXPECT_EQ(dbtest::query(db, "SELECT eventId FROM fles"), (Rows{{std::to_string(firstId)}}));
  EXPECT_EQ(dbtest::scalar(db, "SELECT value FROM counters WHERE key='nextFileLevelEventId'"),
            std::to_string(firstId + 1));
}

TEST_F(StartupLoadTest, EventsCannotBeMadeBeforeTheDatabaseHasAFactory) {
  auto run = start();
  run->database->setFleFactory(nullptr);
  FileTreeManager& manager = tree(*run);
  CheckableMutexLock lock(mutex_);
  const FSFilePtr file = addCachedFile(*run, manager.getFileTree().getRootFolder(), "a.txt", 1, false);
  EXPECT_THROW(run->database->maybeCreateFle(*file, BaseFleFactory::getEmptyNodeMetadata(),
                                             BaseFleFactory::getNodeMetadata(*file, 1)),
               FleFactoryNotSetException);
}

// One stop with everything an unclean stop can leave: a record whose node is gone, dirty data
// that grew, dirty data that vanished, an ignored file whose dirty data grew, a clean file, a
// stored event and the extension's bookkeeping. The next start repairs and reports; the one
// after it only reloads.
TEST_F(StartupLoadTest, RepairsWhatAStopLeftAndReportsEachRepairOnce) {
  InodeId docs, edited, lost, clean, hidden;
  const InodeId orphan(9999);
  std::int64_t storedEventId = 0;
  {
    auto run = start();
    FileTreeManager& manager = tree(*run);
    CheckableMutexLock lock(mutex_);
    const FSFolderPtr folder = manager.addFolder(manager.getFileTree().getRootFolder(), "Docs", {});
    store(*run, *folder, nullptr);
    docs = folder->getInodeId();
    edited = addCachedFile(*run, folder, "edited.txt", 10, true)->getInodeId();
    lost = addCachedFile(*run, folder, "lost.txt", 7, true)->getInodeId();
    clean = addCachedFile(*run, folder, "clean.txt", 5, false)->getInodeId();
    hidden = addCachedFile(*run, folder, ".DS_Store", 3, true)->getInodeId();
    run->database->cacheFilesTable().insert(
        FpeCacheFile(dependencies_, orphan, "data-orphan", 2, IntervalSet()));

    TransactionsOnThread transactions(*run->database);
    const FSNodePtr node = manager.getNode(clean);
    const auto stored = run->database->maybeCreateFle(*node, BaseFleFactory::getEmptyNodeMetadata(),
                                                      BaseFleFactory::getNodeMetadata(*node, 5));
    ASSERT_TRUE(stored);
    storedEventId = stored->eventId;
    run->database->insertDeleteTombstoneFolderToEnumerator(docs, "enumerator-1");
    run->database->insertDeleteTombstoneEnumeratorToDeletedItem("enumerator-1", InodeId(77));
    run->database->insertWorkingSetSyncAnchorToChangedItem(4, clean);
    run->database->updateNextWorkingSetSyncAnchor(5);
    run->database->startTrackingFpeInstanceId("instance-1");
    transactions.commit();
  }
  writeData("edited.txt", 25);
  writeData(".DS_Store", 6);
  fs::remove(cacheDir() / "data-lost.txt");

  const kiv::test::LogCapture logs(logging::Level::info);
  auto run = start();
  const FpeDeserializedData& data = run->data;
  io::sqlite::db& db = run->database->connection();

  // The orphan's row and record are gone, silently but for the log.
  EXPECT_FALSE(data.cacheFiles.contains(orphan));
  EXPECT_EQ(logs.count("Deleting orphaned cache file of the deleted file with inodeId: 9999"), 1);

  // The stored event first, then one event per repair, with consecutive ids.
  ASSERT_EQ(data.fles.size(), 3u);
  EXPECT_EQ(data.fles[0].eventId, storedEventId);
  const FileLevelEvent& grew = data.fles[1];
  EXPECT_EQ(grew.eventId, storedEventId + 1);
  EXPECT_EQ(grew.oldNode.inodeId, edited.toIpc());
  EXPECT_EQ(grew.oldNode.size, 10);
  EXPECT_EQ(grew.newNode.name, "edited.txt");
  EXPECT_EQ(grew.newNode.size, 25);
  const FileLevelEvent& vanished = data.fles[2];
  EXPECT_EQ(vanished.eventId, storedEventId + 2);
  EXPECT_EQ(vanished.oldNode.name, "lost.txt");
  EXPECT_EQ(vanished.oldNode.inodeId, lost.toIpc());
  EXPECT_EQ(vanished.oldNode.size, 7);
  EXPECT_EQ(vanished.newNode, BaseFleFactory::getEmptyNodeMetadata());
  EXPECT_EQ(run->counters->nextFileLevelEventId, static_cast<std::uint64_t>(storedEventId + 3));
  EXPECT_EQ(dbtest::query(db, "SELECT eventId FROM fles ORDER BY eventId"),
            (Rows{{std::to_string(storedEventId)},
                  {std::to_string(storedEventId + 1)},
                  {std::to_string(storedEventId + 2)}}));
  EXPECT_EQ(dbtest::scalar(db, "SELECT value FROM counters WHERE key='nextFileLevelEventId'"),
            std::to_string(storedEventId + 3));

  // The grown files' records and rows now take the new size as the one reported (the ignored
  // file's too, although it made no event).
  for (const auto& [inode, size] : {std::pair{edited, 25}, std::pair{hidden, 6}}) {
    ASSERT_TRUE(data.cacheFiles.contains(inode));
    EXPECT_EQ(data.cacheFiles.at(inode)->getSize(), static_cast<std::uint64_t>(size));
    EXPECT_EQ(data.cacheFiles.at(inode)->getSizeAtLastConsistentState(), static_cast<std::uint64_t>(size));
    EXPECT_EQ(dbtest::query(db, "SELECT size, sizeAtLastConsistentState FROM cachefiles WHERE inodeId=" +
                                    std::to_string(inode.get())),
              (Rows{{std::to_string(size), std::to_string(size)}}));
  }

  // The vanished file is gone from the rows, the map and its folder.
  EXPECT_FALSE(data.cacheFiles.contains(lost));
  EXPECT_FALSE(data.nodes.contains(lost));
  EXPECT_EQ(dbtest::scalar(db, "SELECT COUNT(*) FROM fsnodes WHERE inodeId=" + std::to_string(lost.get())),
            "0");
  EXPECT_EQ(
      dbtest::query(db, "SELECT inodeId FROM cachefiles ORDER BY inodeId"),
      (Rows{{std::to_string(edited.get())}, {std::to_string(clean.get())}, {std::to_string(hidden.get())}}));
  const auto folder = std::dynamic_pointer_cast<MacFSFolder>(data.nodes.at(docs));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->getChildrenCount(), 3u);
  EXPECT_NE(folder->getChild("edited.txt"), nullptr);

  // The extension's bookkeeping comes back with the events.
  EXPECT_EQ(data.deleteTombstoneFolderToEnumerators.at(docs).count("enumerator-1"), 1u);
  EXPECT_EQ(data.deleteTombstoneEnumeratorToDeletedItems.at("enumerator-1").count(InodeId(77)), 1u);
  EXPECT_EQ(data.workingSetSyncAnchorToChangedItems, (SyncAnchorToChangedItemMap{{4, clean}}));
  EXPECT_EQ(run->counters->nextWorkingSetSyncAnchor, 5u);
  EXPECT_EQ(data.fpeInstanceId, "instance-1");

  // The next start finds nothing left to repair and reloads the stored events as they were.
  // (The stored form keeps what the sync application reads of each side.)
  const auto summary = [](const std::vector<FileLevelEvent>& events) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> out;
    for (const FileLevelEvent& event : events) {
      out.emplace_back(event.eventId, event.oldNode.inodeId, event.oldNode.size, event.newNode.inodeId,
                       event.newNode.size);
    }
    return out;
  };
  const auto reported = summary(data.fles);
  run.reset();
  auto again = start();
  EXPECT_EQ(summary(again->data.fles), reported);
  EXPECT_EQ(again->counters->nextFileLevelEventId, static_cast<std::uint64_t>(storedEventId + 3));
  EXPECT_EQ(again->data.cacheFiles.at(edited)->getSizeAtLastConsistentState(), 25u);
}

// A start that fails while reporting a repair loses neither the repair nor its report: the
// record's row stays as it was and the next start reports it.
TEST_F(StartupLoadTest, ARepairThatFailsIsReportedByTheNextStart) {
  InodeId edited;
  {
    auto run = start();
    FileTreeManager& manager = tree(*run);
    CheckableMutexLock lock(mutex_);
    edited = addCachedFile(*run, manager.getFileTree().getRootFolder(), "edited.txt", 10, true)->getInodeId();
  }
  writeData("edited.txt", 12);

  EXPECT_THROW(start(false), FleFactoryNotSetException);

  auto run = start();
  ASSERT_EQ(run->data.fles.size(), 1u);
  EXPECT_EQ(run->data.fles[0].oldNode.size, 10);
  EXPECT_EQ(run->data.fles[0].newNode.size, 12);
  EXPECT_EQ(run->data.cacheFiles.at(edited)->getSizeAtLastConsistentState(), 12u);
}

// An event that an earlier engine stored with a name the sync application cannot read is
// dropped unsent; the operation it belonged to no longer waits for its confirmation.
TEST_F(StartupLoadTest, AStoredEventThatIsNotUtf8IsDroppedAndItsOperationWaitsNoLonger) {
  const auto stored = [](std::int64_t eventId, const std::string& name) {
    NodeMetadata created;
    created.__set_name(name);
    created.__set_vpath("/" + name);
    created.__set_type(ItemType::FILE);
    created.__set_inodeId(eventId + 100);
    created.__set_parentId(2);
    FileLevelEvent event;
    event.__set_eventId(eventId);
    event.__set_oldNode(BaseFleFactory::getEmptyNodeMetadata());
    event.__set_newNode(created);
    return event;
  };
  {
    auto run = start();
    for (const auto& [eventId, name] :
         {std::pair<std::int64_t, std::string>{4, "fine.txt"}, {5, "caf\xe9.txt"}}) {
      run->database->flesTable().insert(stored(eventId, name));
      ItemChangeFleMappingEntry entry;
      entry.inodeId = InodeId(static_cast<std::uint64_t>(eventId + 100));
      entry.fleEventId = eventId;
      entry.fleInodeId = entry.inodeId;
      run->database->insertItemChangeFleMapping(entry);
    }
  }

  auto run = start();
  ASSERT_EQ(run->data.fles.size(), 1u);
  EXPECT_EQ(run->data.fles[0].eventId, 4);
  EXPECT_EQ(run->data.droppedFleIds, std::vector<std::int64_t>{5});
  io::sqlite::db& db = run->database->connection();
  EXPECT_EQ(dbtest::query(db, "SELECT eventId FROM fles"), (Rows{{"4"}}));
  EXPECT_EQ(dbtest::query(db,
                          "SELECT fleEventId, fleProcessedInEngine, processingDone FROM itemChangeFLEMapping "
                          "ORDER BY fleEventId"),
            (Rows{{"4", "0", "0"}, {"5", "1", "1"}}));
}

}  // namespace
}  // namespace kiv
