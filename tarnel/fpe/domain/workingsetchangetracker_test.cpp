// The working-set change log over a real tarnelfs.db: each recording or clearing is stored the
// way the engine stores it, in one unit of work with its rows and the stored counter, so that a
// rolled-back unit can be checked in memory and on disk alike.
#include "tarnel/fpe/domain/workingsetchangetracker.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/workingsetchangetrackeraddchangetx.h"
#include "tarnel/fpe/domain/workingsetchangetrackerclearchangestx.h"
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

using Log = SyncAnchorToWSChangesAddDelta;
using Changed = std::unordered_set<InodeId>;

class WorkingSetChangeTrackerTest : public ::testing::Test {
 protected:
  WorkingSetChangeTrackerTest() {
    start();
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    tree = std::make_unique<FileTree>(counters, nodes);
    docs = tree->addFolder(tree->getRootFolder(), "Docs", {});
    drafts = tree->addFolder(docs, "Drafts", {});
    letter = tree->addFile(drafts, "letter.txt", {})->getInodeId();
  }

  // What the engine does at start-up: open the database and load the counter and the log.
  void start() {
    tracker.reset();
    database.reset();
    if (!counters) {
      counters = std::make_shared<MacCounterMaintainer>();
    }
    database =
        std::make_unique<FpeDatabase>(counters, (dir.path() / "tarnelfs.db").string(),
                                      (dir.path() / "logs").string(), clock, true, exitSignal, engineMutex);
    counters->nextWorkingSetSyncAnchor = database->fpeCountersTable().getNextWorkingSetSyncAnchor();
    Log stored;
    database->workingSetSyncAnchorToChangedItemTable().deserialize(stored);
    tracker = std::make_unique<WorkingSetChangeTracker>(counters, stored);
  }

  // Records a change with its rows and the stored counter in one unit of work.
  Log record(InodeId inode, const FSFolderPtr& parent, bool includeAncestors, bool commit) {
    TransactionsOnThread transactions(*database);
    auto& tx = TransactionsOnThread::add<WorkingSetChangeTrackerAddChangeTx>(*tracker);
    const Log delta = tx.addChange(inode, parent, includeAncestors);
    for (const auto& [anchor, item] : delta) {
      database->insertWorkingSetSyncAnchorToChangedItem(anchor, item);
    }
    if (!delta.empty()) {
      database->updateNextWorkingSetSyncAnchor(delta.rbegin()->first + 1);
    }
    if (commit) {
      transactions.commit();
    }
    return delta;
  }

  // Clears up to `anchor` and deletes the rows of what was cleared in one unit of work.
  bool clear(std::uint64_t anchor, bool commit, std::vector<std::uint64_t>* cleared = nullptr) {
    TransactionsOnThread transactions(*database);
    auto& tx = TransactionsOnThread::add<WorkingSetChangeTrackerClearChangesTx>(*tracker);
    std::vector<std::uint64_t> anchors;
    const bool any = tx.clearChangesUptoSyncAnchor(anchor, anchors);
    if (any) {
      database->removeWorkingSetSyncAnchorToChangedItem(anchors);
    }
    if (cleared) {
      *cleared = anchors;
    }
    if (commit) {
      transactions.commit();
    }
    return any;
  }

  // The log in memory, read through a clearing and its undo.
  Log inMemory() {
    const WSChangesCleared entries =
        tracker->clearChangesUptoSyncAnchor(std::numeric_limits<std::uint64_t>::max());
    tracker->undoClearChangesUptoSyncAnchor(entries);
    return Log(entries.begin(), entries.end());
  }
  Log onDisk() {
    Log entries;
    database->workingSetSyncAnchorToChangedItemTable().deserialize(entries);
    return entries;
  }
  std::uint64_t storedCounter() { return database->fpeCountersTable().getNextWorkingSetSyncAnchor(); }

  test::TempDir dir;
  ManualSystemClock clock;
  ExitSignal exitSignal;
  CheckableMutex engineMutex;
  // The tracker and the database are used under the engine-wide mutex; the test holds it.
  CheckableMutexLock engineLock{engineMutex};
  std::shared_ptr<MacCounterMaintainer> counters;
  std::unique_ptr<FpeDatabase> database;
  std::unique_ptr<WorkingSetChangeTracker> tracker;
  std::unique_ptr<FileTree> tree;
  FSFolderPtr docs;
  FSFolderPtr drafts;
  InodeId letter;
};

TEST_F(WorkingSetChangeTrackerTest, AnchorsComeFromTheSharedCounterAndSurviveARestart) {
  // A new database holds 1 as the next anchor, and nothing was handed out yet.
  EXPECT_EQ(tracker->getCurrentWorkingSetSyncAnchor(), 0u);
  EXPECT_EQ(record(letter, drafts, false, true), (Log{{1, letter}}));
  // With its ancestors: the item, then each folder up to the root, in that order.
  const InodeId root = FileTree::getRootFolderInodeId();
  EXPECT_EQ(record(letter, drafts, true, true),
            (Log{{2, letter}, {3, drafts->getInodeId()}, {4, docs->getInodeId()}, {5, root}}));
  EXPECT_EQ(counters->nextWorkingSetSyncAnchor, 6u);
  EXPECT_EQ(tracker->getCurrentWorkingSetSyncAnchor(), 5u);
  // The same item changed again is one item among the changes after any earlier anchor.
  EXPECT_EQ(tracker->getChangesAfterSyncAnchor(0, 100),
            (Changed{letter, drafts->getInodeId(), docs->getInodeId(), root}));
  EXPECT_EQ(tracker->getChangesAfterSyncAnchor(1, 1), (Changed{letter}));

  const Log before = inMemory();
  counters->nextWorkingSetSyncAnchor = 0;  // the restart reads the counter back
  start();
  EXPECT_EQ(inMemory(), before);
  EXPECT_EQ(counters->nextWorkingSetSyncAnchor, 6u);
  EXPECT_EQ(record(docs->getInodeId(), nullptr, true, true), (Log{{6, docs->getInodeId()}}));
}

TEST_F(WorkingSetChangeTrackerTest, ChangesAfterAnAnchorCountEntriesNotItems) {
  counters->nextWorkingSetSyncAnchor = 10;
  WorkingSetChangeTracker log(
      counters, {{4, InodeId(40)}, {6, InodeId(60)}, {7, InodeId(70)}, {8, InodeId(60)}, {9, InodeId(90)}});
  struct Case {
    std::uint64_t after;
    std::uint64_t maxCount;
    Changed changed;
  };
  const std::vector<Case> cases = {
      {5, 3, {InodeId(60), InodeId(70)}},  // anchors 6, 7, 8: 60 twice
      {5, 4, {InodeId(60), InodeId(70), InodeId(90)}},
      {0, 1, {InodeId(40)}},
      {4, 100, {InodeId(60), InodeId(70), InodeId(90)}},
      {5, 0, {}},
      {9, 10, {}},
      {500, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log.getChangesAfterSyncAnchor(c.after, c.maxCount), c.changed) << c.after << ", " << c.maxCount;
  }
  EXPECT_EQ(log.getCurrentWorkingSetSyncAnchor(), 9u);

  EXPECT_EQ(log.clearChangesUptoSyncAnchor(100),
            (WSChangesCleared{
                {4, InodeId(40)}, {6, InodeId(60)}, {7, InodeId(70)}, {8, InodeId(60)}, {9, InodeId(90)}}));
  EXPECT_EQ(log.getCurrentWorkingSetSyncAnchor(), 9u);
  counters->nextWorkingSetSyncAnchor = 0;
  EXPECT_EQ(log.getCurrentWorkingSetSyncAnchor(), 0u);
}

TEST_F(WorkingSetChangeTrackerTest, ARolledBackRecordingLeavesNothingButAGapInTheAnchors) {
  record(letter, drafts, false, true);
  const Log memoryBefore = inMemory();
  const Log diskBefore = onDisk();
  const std::uint64_t counterBefore = storedCounter();

  EXPECT_EQ(record(letter, drafts, true, false).size(), 4u);
  EXPECT_EQ(inMemory(), memoryBefore);
  EXPECT_EQ(onDisk(), diskBefore);
  EXPECT_EQ(storedCounter(), counterBefore);
  // Anchors 2 to 5 are lost for good; the next recording does not hand them out again.
  EXPECT_EQ(record(docs->getInodeId(), nullptr, false, true), (Log{{6, docs->getInodeId()}}));

  // One record holds one recording: a second one is refused and the first stays.
  {
    TransactionsOnThread transactions(*database);
    auto& tx = TransactionsOnThread::add<WorkingSetChangeTrackerAddChangeTx>(*tracker);
    EXPECT_EQ(tx.addChange(letter, nullptr, false), (Log{{7, letter}}));
    EXPECT_THROW(tx.addChange(letter, nullptr, false), NotSupportedException);
    transactions.commit();
  }
  EXPECT_EQ(inMemory(), (Log{{1, letter}, {6, docs->getInodeId()}, {7, letter}}));
}

TEST_F(WorkingSetChangeTrackerTest, ARolledBackClearingPutsEveryDroppedChangeBack) {
  for (InodeId inode : {InodeId(40), InodeId(60), InodeId(70), InodeId(80)}) {
    record(inode, nullptr, false, true);
  }
  const Log everything = {{1, InodeId(40)}, {2, InodeId(60)}, {3, InodeId(70)}, {4, InodeId(80)}};
  ASSERT_EQ(inMemory(), everything);

  std::vector<std::uint64_t> cleared;
  EXPECT_TRUE(clear(3, false, &cleared));
  EXPECT_EQ(cleared, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(inMemory(), everything);
  EXPECT_EQ(onDisk(), everything);

  // Nothing to clear: false, no anchors, nothing to put back.
  EXPECT_FALSE(clear(0, false, &cleared));
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(inMemory(), everything);

  // Two clearings in one rolled-back unit: both are put back.
  {
    TransactionsOnThread transactions(*database);
    auto& tx = TransactionsOnThread::add<WorkingSetChangeTrackerClearChangesTx>(*tracker);
    std::vector<std::uint64_t> anchors;
    EXPECT_TRUE(tx.clearChangesUptoSyncAnchor(1, anchors));
    EXPECT_TRUE(tx.clearChangesUptoSyncAnchor(3, anchors));
    EXPECT_EQ(anchors, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(inMemory(), (Log{{4, InodeId(80)}}));
  }
  EXPECT_EQ(inMemory(), everything);

  EXPECT_TRUE(clear(3, true));
  EXPECT_EQ(inMemory(), (Log{{4, InodeId(80)}}));
  EXPECT_EQ(onDisk(), (Log{{4, InodeId(80)}}));
  EXPECT_EQ(tracker->getCurrentWorkingSetSyncAnchor(), 4u);
}

}  // namespace
}  // namespace kiv
