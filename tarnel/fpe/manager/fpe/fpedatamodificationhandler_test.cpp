// The File Provider data modification handler over a real tarnelfs.db, a real cache and the
// engine's event sender: rows, events and their order, parent times, and the working-set and
// tombstone bookkeeping of each operation.
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/tables/fpe/fpeoperationtype.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using test::secondsAt;

// Each test drives the handler through units of work and then compares the tree in memory, the
// database rows and the events that reached the recording sender.
class FpeDataModificationHandlerTest : public ::testing::Test {
 protected:
  // One unit of work with the sender's record, committed unless told otherwise.
  void unit(const std::function<void()>& change, bool commit = true) {
    // The scope must be open before anything is added to it. Leaving the function without a commit
    // rolls back the rows, the changes in memory and the events held by the sender's transaction.
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    change();
    if (commit) {
      transactions.commit();
    }
  }

  // Adds the node to the tree and, through the handler, its row (no event).
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name) {
    // The node enters the tree outside the unit, so only the row and the parents' times depend on
    // the handler.
    FSFolderPtr node = f.folder(parent, name);
    unit([&] { handler.handleNodeAdded(node, false, boost::none); });
    return node;
  }
  // Adding a file can move its parent's modification time and metadata version, so tests that
  // check those set or read them after this call.
  FSFilePtr file(const FSFolderPtr& parent, const std::string& name) {
    FSFilePtr node = f.file(parent, name);
    unit([&] { handler.handleNodeAdded(node, false, boost::none); });
    return node;
  }

  // Returns a single value as text, which is why numbers are compared as strings or converted
  // first.
  std::string sql(const std::string& query) { return dbtest::scalar(f.database->connection(), query); }
  int count(const std::string& table) { return std::stoi(sql("SELECT count(*) FROM " + table)); }
  bool hasRow(const MacFSNode& node) {
    return sql("SELECT count(*) FROM fsnodes WHERE inodeId=" + std::to_string(node.getInodeId().get())) ==
           "1";
  }
  // The kinds of the events handed to the IPC sender, by the inode of their side that exists.
  std::vector<std::pair<std::int64_t, bool>> sent() const {
    std::vector<std::pair<std::int64_t, bool>> items;
    for (const FileLevelEvent& event : f.recording.events) {
      // A deletion has no new side, shown by inode 0, so its inode is taken from the old side. The
      // flag in the pair is true for a deletion.
      const bool deletion = event.newNode.inodeId == 0;
      items.emplace_back(deletion ? event.oldNode.inodeId : event.newNode.inodeId, deletion);
    }
    return items;
  }

  // Declared first because the members below are built from its parts. Members are constructed in
  // this order and destroyed in reverse, so the fixture outlives the handler, the tracker and the
  // tombstones.
  test::FleFixture f;
  // The handler's own calls to the sync application are metrics.
  test::MetricRecordingIpcSender metrics;
  // The metrics recorder stands in as the IPC sender, which keeps the handler's metrics apart from
  // the events recorded in the fixture.
  FpeDataModificationHandler handler{*f.database, *f.cache,     *f.tree,       f.factory, f.sender,
                                     metrics,     f.exitSignal, f.engineMutex, f.clock,   "instance-1"};
  // Shares its counters with the fixture, so a test can compare the anchors handed out with the
  // stored next anchor.
  WorkingSetChangeTracker tracker{f.counters, {}};
  DeleteTombstoneManager tombstones{*f.tree, {}, {}};
};

// What one operation of the bookkeeping leaves behind, against the state before it.
struct Bookkeeping {
  const char* name;
  OperationType::type operation;
  bool moveFirst;     // the item moves from A to B before the bookkeeping
  bool passFolderA;   // A is given as the folder the item left
  bool addAncestors;  // for REMOVE
  // These are expected increases rather than final values, since the root and the tables are
  // shared by all rows of the test.
  int anchorA, anchorB, anchorRoot;
  // Only an edit raises the content version; an edit and a move both raise the metadata version.
  int contentVersion, metadataVersion;
  int workingSetRows;  // one per (anchor, inode) pair
  // One per enumerator registered for A, hence 2 for a removal and 0 for the rest.
  int tombstoneRows;
};

// Runs every operation against fresh folders in one shared tree. In the last row the item stays in
// A while A is also given as the former parent, and A's anchor must rise by 1, not 2.
TEST_F(FpeDataModificationHandlerTest, EachOperationBumpsAnchorsVersionsAndRecordsChangesAsItShould) {
  const Bookkeeping rows[] = {
      // The item, its folder and the root get working-set entries; the folder a new sync anchor.
      {"CREATE", OperationType::CREATE, false, false, false, 1, 0, 0, 0, 0, 3, 0},
      {"NOTIFY", OperationType::NOTIFY, false, false, false, 1, 0, 0, 0, 0, 3, 0},
      {"EDIT", OperationType::EDIT, false, false, false, 1, 0, 0, 1, 1, 3, 0},
      // A removal records the item only (without ancestors) and a tombstone per enumerator of A.
      {"REMOVE", OperationType::REMOVE, false, true, false, 1, 0, 0, 0, 0, 1, 2},
      {"REMOVE with ancestors", OperationType::REMOVE, false, true, true, 1, 0, 0, 0, 0, 3, 2},
      // A move bumps both folders and the metadata version, and leaves no tombstone.
      {"MOVE", OperationType::MOVE, true, true, false, 1, 1, 0, 0, 1, 3, 0},
      {"MOVE within one folder", OperationType::MOVE, false, true, false, 1, 0, 0, 0, 1, 3, 0},
  };
  for (const Bookkeeping& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name is part of the folder names, so that the folders of one pass do not collide
    // with those left by earlier passes under the same root.
    const FSFolderPtr a = folder(f.root(), std::string("A-") + row.name);
    const FSFolderPtr b = folder(f.root(), std::string("B-") + row.name);
    const FSFilePtr item = file(a, "item");
    // Two enumerators watch A, so one removed item must give two tombstone rows. Their ids carry
    // the row's name to stay distinct between passes.
    tombstones.registerEnumerator("e1-" + std::string(row.name), a->getInodeId());
    tombstones.registerEnumerator("e2-" + std::string(row.name), a->getInodeId());
    // Only the tree is changed here, before the values below are read, so whatever the rename
    // itself does is not counted as bookkeeping. Afterwards B is the item's parent and A the
    // former one.
    if (row.moveFirst) {
      f.tree->rename(item, b, "item");
    }
    // Read after the setup and right before the unit, so the differences below come from the
    // bookkeeping alone.
    const std::uint64_t anchorA = a->getSyncAnchor(), anchorB = b->getSyncAnchor();
    const std::uint64_t anchorRoot = f.root()->getSyncAnchor();
    const std::uint64_t content = item->getContentVersion(), metadata = item->getMetadataVersion();
    const int workingSetRows = count("workingsetsyncanchortochangeditem");
    const int tombstoneRows = count("deletetombstoneenumeratortodeleteditem");

    unit([&] {
      handler.performBookkeepingForWorkingSet(item->getInodeId(), row.operation, f.lock,
                                              row.passFolderA ? a : FSFolderPtr(), tombstones, tracker, false,
                                              row.addAncestors, false);
    });

    // The values are unsigned, so an anchor that went backwards would wrap to a huge difference
    // and fail as well.
    EXPECT_EQ(a->getSyncAnchor() - anchorA, static_cast<std::uint64_t>(row.anchorA));
    EXPECT_EQ(b->getSyncAnchor() - anchorB, static_cast<std::uint64_t>(row.anchorB));
    EXPECT_EQ(f.root()->getSyncAnchor() - anchorRoot, static_cast<std::uint64_t>(row.anchorRoot));
    EXPECT_EQ(item->getContentVersion() - content, static_cast<std::uint64_t>(row.contentVersion));
    EXPECT_EQ(item->getMetadataVersion() - metadata, static_cast<std::uint64_t>(row.metadataVersion));
    EXPECT_EQ(count("workingsetsyncanchortochangeditem") - workingSetRows, row.workingSetRows);
    EXPECT_EQ(count("deletetombstoneenumeratortodeleteditem") - tombstoneRows, row.tombstoneRows);
    // The stored next anchor follows the highest one handed out; the folder's row has its anchor.
    EXPECT_EQ(sql("SELECT value FROM fpecounters WHERE key='nextWorkingSetSyncAnchor'"),
              std::to_string(f.counters->nextWorkingSetSyncAnchor));
    // Taken over the whole table, this also shows that later passes go on counting from the
    // earlier ones instead of reusing anchors.
    EXPECT_EQ(sql("SELECT max(syncAnchor) + 1 FROM workingsetsyncanchortochangeditem"),
              std::to_string(f.counters->nextWorkingSetSyncAnchor));
    EXPECT_EQ(tracker.getCurrentWorkingSetSyncAnchor() + 1, f.counters->nextWorkingSetSyncAnchor);
  }
}

// The edit runs to its end and is then dropped, so this checks that each change in memory is
// undone, not merely that the rows are missing.
TEST_F(FpeDataModificationHandlerTest, ARolledBackEditLeavesAnchorsVersionsAndTrackerAsTheyWere) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr item = file(a, "item");
  const std::uint64_t before = tracker.getCurrentWorkingSetSyncAnchor();
  unit(
      [&] {
        handler.performBookkeepingForWorkingSet(item->getInodeId(), OperationType::EDIT, f.lock, nullptr,
                                                tombstones, tracker, false, false, false);
      },
      false);
  // The helpers that built the folder and file leave these three values at 0, so they can be
  // compared with 0 directly.
  EXPECT_EQ(a->getSyncAnchor(), 0u);
  EXPECT_EQ(item->getContentVersion(), 0u);
  EXPECT_EQ(item->getMetadataVersion(), 0u);
  EXPECT_EQ(count("workingsetsyncanchortochangeditem"), 0);
  // The tracker keeps changes in memory too. One that outlived the rollback would be reported here
  // for an anchor that has no row.
  EXPECT_TRUE(tracker.getChangesAfterSyncAnchor(before, 100).empty());
}

TEST_F(FpeDataModificationHandlerTest, EditVersionsFollowMetadataOnlyAndSkipItemVersions) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr item = file(a, "item");
  // Both flags are passed on as they are, so each call below tests one combination on the same
  // item and the versions add up.
  auto edit = [&](bool skip, bool metadataOnly) {
    unit([&] {
      handler.performBookkeepingForWorkingSet(item->getInodeId(), OperationType::EDIT, f.lock, nullptr,
                                              tombstones, tracker, skip, false, metadataOnly);
    });
  };
  // Metadata only: the metadata version goes from 0 to 1 and the content version stays at 0.
  edit(false, true);
  EXPECT_EQ(item->getContentVersion(), 0u);
  EXPECT_EQ(item->getMetadataVersion(), 1u);
  // Skipping item versions leaves both as they were, although this is a full edit.
  edit(true, false);
  EXPECT_EQ(item->getContentVersion(), 0u);
  EXPECT_EQ(item->getMetadataVersion(), 1u);
  // Neither flag affects the folder's anchor, which has risen once for each of the two edits.
  EXPECT_EQ(a->getSyncAnchor(), 2u);
  // The versions reach the item's row.
  EXPECT_EQ(sql("SELECT metadataVersion FROM fsnodes LEFT JOIN fpefsnodes USING(inodeId) WHERE inodeId=" +
                std::to_string(item->getInodeId().get())),
            "1");
}

TEST_F(FpeDataModificationHandlerTest, RefusedOperationsChangeNothing) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr item = file(a, "item");
  unit([&] {
    // Refers to the right mutex but does not own it. The fixture's own lock still holds the mutex,
    // so the refusal depends on the lock that is passed in, not on the state of the mutex.
    CheckableMutexLock notOwning(f.engineMutex, std::defer_lock);
    // The exception is caught inside the unit, which then commits. The zeros checked afterwards
    // therefore prove that nothing was changed before the throw, as no rollback could have hidden
    // it.
    EXPECT_THROW(handler.performBookkeepingForWorkingSet(item->getInodeId(), OperationType::EDIT, notOwning,
                                                         nullptr, tombstones, tracker, false, false, false),
                 LockNotAcquiredException);
  });
  EXPECT_EQ(a->getSyncAnchor(), 0u);
  EXPECT_EQ(item->getMetadataVersion(), 0u);
  // Only lines logged after this mark are counted.
  const std::size_t mark = f.logMark();
  unit([&] {
    // A value outside the enumeration is logged as an error and does not throw, unlike the missing
    // lock. This unit commits as well, so the unchanged anchor and the empty table are the
    // operation's own result.
    handler.performBookkeepingForWorkingSet(item->getInodeId(), static_cast<OperationType::type>(7), f.lock,
                                            a, tombstones, tracker, false, false, false);
  });
  EXPECT_EQ(f.logCount("Unknown operation type 7", mark, logging::Level::error), 1);
  EXPECT_EQ(a->getSyncAnchor(), 0u);
  EXPECT_EQ(count("workingsetsyncanchortochangeditem"), 0);
}

// The root has no parent whose anchor could tell the system of a change: it is logged and nothing
// is recorded, instead of following a missing parent.
TEST_F(FpeDataModificationHandlerTest, NotifyingTheRootLogsAndBumpsNothing) {
  const std::size_t mark = f.logMark();
  unit([&] {
    // The root is notified once through the bookkeeping and once directly, which is why two
    // warnings are expected.
    handler.performBookkeepingForWorkingSet(f.root()->getInodeId(), OperationType::NOTIFY, f.lock, nullptr,
                                            tombstones, tracker, false, false, false);
    handler.notify(f.root()->getInodeId(), tracker);
  });
  EXPECT_EQ(f.logCount("without a parent folder", mark, logging::Level::warning), 2);
  EXPECT_EQ(f.root()->getSyncAnchor(), 0u);
  EXPECT_EQ(count("workingsetsyncanchortochangeditem"), 0);

  unit([&] {
    // Here the root is no error either: the empty result tells the caller that no parent was
    // updated.
    EXPECT_EQ(handler.updateWorkingSetAndParentSyncAnchor(tracker, boost::none, f.root()->getInodeId()),
              std::nullopt);
    // Exactly one way of naming the item is accepted: giving neither and giving both are refused
    // with different exceptions.
    EXPECT_THROW(handler.updateWorkingSetAndParentSyncAnchor(tracker, boost::none, boost::none),
                 UnexpectedNullArgumentException);
    EXPECT_THROW(handler.updateWorkingSetAndParentSyncAnchor(tracker, boost::filesystem::path("/"),
                                                             f.root()->getInodeId()),
                 InvalidArgumentException);
  });
  EXPECT_EQ(count("workingsetsyncanchortochangeditem"), 0);
}

// With no enumerator registered for the folder there is nobody to keep a tombstone for, so the
// removal logs this and adds no row.
TEST_F(FpeDataModificationHandlerTest, ARemovalFromAnUnwatchedFolderStoresNoTombstone) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr item = file(a, "item");
  const std::size_t mark = f.logMark();
  unit([&] {
    handler.performBookkeepingForWorkingSet(item->getInodeId(), OperationType::REMOVE, f.lock, a, tombstones,
                                            tracker, false, false, false);
  });
  EXPECT_EQ(count("deletetombstoneenumeratortodeleteditem"), 0);
  EXPECT_EQ(
      f.logCount("No enumeration in progress for folder " + std::to_string(a->getInodeId().get()), mark), 1);
}

TEST_F(FpeDataModificationHandlerTest, ProtectedKnownFolderParentRefreshesTheNewAndTheFormerParent) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFolderPtr b = folder(f.root(), "B");
  // The first call has no former parent to refresh. A lies directly under the root, so the root's
  // anchor goes from 0 to 1.
  unit([&] { EXPECT_TRUE(handler.setProtectedKnownFolderParent(a->getInodeId(), tracker)); });
  const std::uint64_t rootAnchor = f.root()->getSyncAnchor();
  EXPECT_EQ(rootAnchor, 1u);
  unit([&] { EXPECT_TRUE(handler.setProtectedKnownFolderParent(b->getInodeId(), tracker)); });
  // B and, as the former parent, A: the root's anchor moves once for each.
  EXPECT_EQ(f.root()->getSyncAnchor(), rootAnchor + 2);
  // New and former parent are the same folder this time, so it is refreshed once and the root's
  // anchor moves by 1, not 2.
  unit([&] { EXPECT_TRUE(handler.setProtectedKnownFolderParent(b->getInodeId(), tracker)); });
  EXPECT_EQ(f.root()->getSyncAnchor(), rootAnchor + 3);
}

TEST_F(FpeDataModificationHandlerTest, AnAdditionWithoutEventWritesTheRowAndMovesParentTimesForward) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFolderPtr b = folder(a, "B");
  // Set after both folders exist, because adding B may itself move the times of A and the root.
  a->setModifiedAtTimestamp(secondsAt(5000));
  b->setModifiedAtTimestamp(secondsAt(100));
  f.root()->setModifiedAtTimestamp(secondsAt(100));
  const std::uint64_t aVersion = a->getMetadataVersion(), bVersion = b->getMetadataVersion();
  // Placed in the tree only. Its row and the changed parent times must come from the handler call
  // in the unit.
  const FSFilePtr item = f.file(b, "item");
  item->setModifiedAtTimestamp(secondsAt(1000));
  unit([&] { handler.handleNodeAdded(item, false, boost::none); });
  EXPECT_TRUE(hasRow(*item));
  EXPECT_TRUE(f.recording.events.empty());
  // Never backwards: A keeps its newer time, and the walk still goes on to the root.
  EXPECT_EQ(b->getModifiedAtTimestamp(), secondsAt(1000));
  EXPECT_EQ(a->getModifiedAtTimestamp(), secondsAt(5000));
  EXPECT_EQ(f.root()->getModifiedAtTimestamp(), secondsAt(1000));
  // The metadata version follows the time: B went from 100 to 1000 and gains one version, while A
  // kept 5000 and gains none.
  EXPECT_EQ(b->getMetadataVersion(), bVersion + 1);
  EXPECT_EQ(a->getMetadataVersion(), aVersion);
}

TEST_F(FpeDataModificationHandlerTest, ARolledBackAdditionTakesTheParentTimesBack) {
  const FSFolderPtr a = folder(f.root(), "A");
  a->setModifiedAtTimestamp(secondsAt(100));
  const FSFilePtr item = f.file(a, "item");
  item->setModifiedAtTimestamp(secondsAt(1000));
  // The event is requested here, so the empty recording at the end shows that it was held back
  // until commit and then dropped.
  unit([&] { handler.handleNodeAdded(item, true, boost::none); }, false);
  EXPECT_EQ(a->getModifiedAtTimestamp(), secondsAt(100));
  EXPECT_FALSE(hasRow(*item));
  EXPECT_TRUE(f.recording.events.empty());
}

TEST_F(FpeDataModificationHandlerTest, AnOverwritingRenameSendsTheDeleteBeforeTheMoveAndDropsTheTargetsRows) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr source = file(a, "source");
  const FSFilePtr target = file(a, "target");
  // Inserted directly, so that there is a background row whose survival can be checked.
  f.database->insertBackgroundCacheFile(target->getInodeId(), "bg-target");
  unit([&] {
    // Both must be read before the overwrite: afterwards the source already carries the target's
    // name and the target is no longer in the tree.
    const NodeMetadata sourceOld = f.factory.getNodeMetadataAtLastConsistentState(*source);
    const NodeMetadata targetOld = f.factory.getNodeMetadataAtLastConsistentState(*target);
    // Run as a transaction in the same unit, so the tree change would be undone together with the
    // rows if the unit failed.
    TransactionsOnThread::add<FileTreeManagerRenameTx>(*f.tree).overwrite(source, target);
    handler.handleNodeRenamedOrMoved(
        BaseDataModificationHandler::FleSendingModificationEvent(source, &sourceOld, boost::none, true),
        BaseDataModificationHandler::ModificationEvent(target, &targetOld, true, boost::none), false);
  });
  // The deletion of the target has to come first, since the source takes over its path. In the
  // other order, the deletion would follow the move to that same path.
  const std::vector<std::pair<std::int64_t, bool>> expected{{target->getInodeId().toIpc(), true},
                                                            {source->getInodeId().toIpc(), false}};
  EXPECT_EQ(sent(), expected);
  EXPECT_FALSE(hasRow(*target));
  EXPECT_EQ(
      sql("SELECT count(*) FROM cachefiles WHERE inodeId=" + std::to_string(target->getInodeId().get())),
      "0");
  // The background row goes only when asked.
  EXPECT_EQ(count("backgroundcachefiles"), 1);
  EXPECT_EQ(sql("SELECT name FROM fsnodes WHERE inodeId=" + std::to_string(source->getInodeId().get())),
            "target");
}

TEST_F(FpeDataModificationHandlerTest, ADeletionKeepsTheCacheRowUnlessAskedAndSendsTheEvent) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr item = file(a, "item");
  unit([&] {
    // Describes the item before the deletion and becomes the old side of the event, the only side
    // that a deletion has.
    const NodeMetadata old = f.factory.getNodeMetadataAtLastConsistentState(*item);
    handler.handleNodeDeleted(
        BaseDataModificationHandler::FleSendingModificationEvent(item, &old, boost::none, false), a, false,
        false, true);
  });
  EXPECT_FALSE(hasRow(*item));
  EXPECT_EQ(sql("SELECT count(*) FROM cachefiles WHERE inodeId=" + std::to_string(item->getInodeId().get())),
            "1");
  // An assertion that ends the test, because the next line reads the first element.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].second);
  // The folder takes the clock's current time, as the deletion is what changed it, and not the
  // time of the deleted item.
  EXPECT_EQ(a->getModifiedAtTimestamp(), secondsAt(f.clock.now()));
}

// Three events are stored and the second is acknowledged. The acknowledged id is included, so the
// first two go and only the third is left.
TEST_F(FpeDataModificationHandlerTest, ProcessedEventsAreForgottenUpToTheAcknowledgedId) {
  const FSFolderPtr a = folder(f.root(), "A");
  unit([&] {
    for (int i = 0; i < 3; ++i) {
      handler.handleNodeAdded(f.file(a, "f" + std::to_string(i)), true, boost::none);
    }
  });
  // Must hold before the second event is read by its index below.
  ASSERT_EQ(f.storedEvents().size(), 3u);
  const std::int64_t second = f.storedEvents()[1].eventId;
  unit([&] { handler.handleFlesProcessed(static_cast<unsigned long long>(second)); });
  ASSERT_EQ(f.storedEvents().size(), 1u);
  EXPECT_GT(f.storedEvents()[0].eventId, second);
}

TEST_F(FpeDataModificationHandlerTest, ReadOnlyEditRecoveryReplacesTheNodeAtTheCopysPlaceAndMarksTheEdit) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr readOnly = file(a, "report.txt");
  const FSFilePtr replaced = file(a, "report (conflict).txt");
  // The recorded rename is the precondition for the recovery to mark the edit; with no record the
  // type and content version would stay as they are.
  f.database->updateItemChangeFpeOperationType(readOnly->getInodeId(), "system-1",
                                               FpeOperationType::RenameOrMove);
  // Taken while the replaced file is still in the tree, for the old side of its deletion event.
  const NodeMetadata replacedMetadata = f.factory.getNodeMetadataAtLastConsistentState(*replaced);
  FSFilePtr copy;
  unit([&] {
    // The old file has to leave the tree first, as the copy is created in the same folder under
    // the same name.
    f.tree->deleteNode(replaced);
    copy = f.file(a, "report (conflict).txt");
    handler.handleReadOnlyEditRecovery(readOnly, copy, replaced, replacedMetadata);
  });
  // The replaced file's deletion precedes the copy's creation, because both events concern the
  // same path.
  const std::vector<std::pair<std::int64_t, bool>> expected{{replaced->getInodeId().toIpc(), true},
                                                            {copy->getInodeId().toIpc(), false}};
  EXPECT_EQ(sent(), expected);
  EXPECT_FALSE(hasRow(*replaced));
  EXPECT_TRUE(hasRow(*copy));
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(readOnly->getInodeId()),
            FpeOperationType::EditWithRenameOrMove);
  // The changed operation type comes with one new content version, up from 0.
  EXPECT_EQ(readOnly->getContentVersion(), 1u);
}

TEST_F(FpeDataModificationHandlerTest, ALegacyPackageSubItemSendsAMetricInsteadOfAnEventAndIsStillStored) {
  const FSFolderPtr package = folder(f.root(), "Old.pages");
  const FSFilePtr inside = f.file(package, "index.xml");
  // Set before the handler sees the file, since the package check reads this mark.
  inside->setLegacyPackageRoot(package->getInodeId());
  unit([&] { handler.handleNodeAdded(inside, true, boost::none); });
  EXPECT_TRUE(f.recording.events.empty());
  EXPECT_TRUE(hasRow(*inside));
  const std::vector<MetricData> sentMetrics =
      metrics.metricsNamed("LEGACY_PACKAGE_SUBITEM_NODE_MODIFICATION_IN_FPE");
  ASSERT_EQ(sentMetrics.size(), 1u);
  // The metric names the package's inode as its source, not that of the file inside it.
  EXPECT_EQ(sentMetrics[0].keyValuePairs.at(MetricField::SOURCE),
            std::to_string(package->getInodeId().get()));
}

TEST_F(FpeDataModificationHandlerTest, ClearingCachedDataSparesDirtyFilesAndFolders) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr clean = file(a, "clean.txt");
  const FSFilePtr dirty = file(a, "dirty.txt");
  // Both files start out fully downloaded, so the unwritten data is the only thing that sets this
  // one apart.
  f.cache->markCacheFileDirty(*dirty);
  // Without this the final check on the clean file could pass even if nothing had been cleared.
  ASSERT_TRUE(f.cache->isCompletelyDownloaded(*clean));
  // Called outside a unit on purpose: the method opens and commits a scope of its own.
  handler.clearCacheFileData(clean);
  handler.clearCacheFileData(dirty);
  // A folder has no cached data and must simply be passed over without an error.
  handler.clearCacheFileData(a);
  EXPECT_FALSE(f.cache->isCompletelyDownloaded(*clean));
  EXPECT_TRUE(f.cache->isCompletelyDownloaded(*dirty));
}

TEST_F(FpeDataModificationHandlerTest, ItemsAreRecordedUnderTheLastKnownExtensionInstance) {
  const FSFilePtr item = file(f.root(), "item");
  unit([&] {
    // Replaces the instance given to the constructor, and the item recorded next must already be
    // filed under the new one within the same unit.
    handler.startTrackingFpeInstanceId("instance-2");
    handler.insertOrReplaceInodeForFpeInstanceId(item->getInodeId());
  });
  EXPECT_EQ(handler.getLastKnownFpeInstanceId(), "instance-2");
  EXPECT_EQ(f.database->fpeInstanceIdForInode(item->getInodeId()), "instance-2");
}

TEST_F(FpeDataModificationHandlerTest, UnsyncableAndDeletedNodesAreStoredWithoutEventsOrParentTimes) {
  const FSFolderPtr a = folder(f.root(), "A");
  const FSFilePtr lockFile = file(a, "~$plan.docx");  // an ignorable name
  const FSFilePtr gone = file(a, "gone.txt");
  // Set after the two files were added, so any later change would come from the operations below.
  a->setModifiedAtTimestamp(secondsAt(100));
  const std::string modifiedOfLock =
      "SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" + std::to_string(lockFile->getInodeId().get());

  lockFile->setModifiedAtTimestamp(secondsAt(5000));
  unit([&] {
    handler.handleNodeUpdated(BaseDataModificationHandler::SilentModificationEvent(lockFile, false));
  });
  // The ignorable name does not keep the row from being written.
  EXPECT_EQ(sql(modifiedOfLock), "5000");
  EXPECT_EQ(a->getModifiedAtTimestamp(), secondsAt(100));

  unit([&] {
    const NodeMetadata old = f.factory.getNodeMetadataAtLastConsistentState(*lockFile);
    handler.handleNodeDeleted(
        BaseDataModificationHandler::FleSendingModificationEvent(lockFile, &old, boost::none, false), a, true,
        false, true);
  });
  // Unlike the deletion of an ordinary file, this one leaves the folder's time at 100 instead of
  // moving it to the clock's time.
  EXPECT_EQ(a->getModifiedAtTimestamp(), secondsAt(100));
  EXPECT_FALSE(hasRow(*lockFile));

  // A node already marked deleted still has its row written, but no event.
  const NodeMetadata old = f.factory.getNodeMetadataAtLastConsistentState(*gone);
  f.tree->deleteNode(gone);
  gone->setModifiedAtTimestamp(secondsAt(7000));
  unit([&] {
    // The event carries old metadata, so it is the node's deleted state alone that keeps it from
    // being sent.
    handler.handleNodeUpdated(
        BaseDataModificationHandler::FleSendingModificationEvent(gone, &old, boost::none, false));
  });
  EXPECT_EQ(sql("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" +
                std::to_string(gone->getInodeId().get())),
            "7000");
  // Checked once at the end, this covers the update and deletion of the ignorable file as well as
  // the update of the deleted one.
  EXPECT_TRUE(f.recording.events.empty());
}

}  // namespace
}  // namespace kiv
