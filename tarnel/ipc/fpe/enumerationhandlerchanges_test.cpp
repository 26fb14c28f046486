/*
 * Drives the folder-change and working-set-change handlers against a real tree, tombstone manager,
 * change tracker and database, with a recording extension at the far end. Each test builds folders
 * and files, moves the anchors to known values, sends requests and then compares the recorded
 * answer with what is left in memory and in the tables. Folder tests follow one anchor across
 * batches, restarts and refusals; working-set tests follow a numbered change log. Expected anchors
 * are written relative to values read after the setup, so that they do not depend on how far the
 * setup itself moved them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/deletetombstonemanagerregisterenumeratortx.h"
#include "tarnel/fpe/domain/workingsetchangetrackerclearchangestx.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationhandlertestsupport.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using test::iconAndMenuFor;

// A set hides order and repeats, so tests that care about an item being reported twice check the
// vector's size or the insert result as well.
std::set<std::int64_t> inodeSetOf(const std::vector<TarnelToFpeNodeMetadata>& records) {
  std::set<std::int64_t> inodes;
  for (const auto& record : records) {
    inodes.insert(record.tarnelNodeMetadata.inodeId);
  }
  return inodes;
}

using test::idOf;

// Helpers that touch the engine hold locked() only for their own duration. No lock may be left
// over when a request is sent, because the handlers take the engine mutex themselves.
class EnumerationHandlerChangesTest : public ::testing::Test, public test::EnumerationHandlerFixture {
 protected:
  std::uint64_t anchorOf(const FSNodePtr& node) {
    auto lock = locked();
    return node->getSyncAnchor();
  }
  void raiseAnchor(const FSNodePtr& node, std::uint64_t step) {
    auto lock = locked();
    TransactionsOnThread unit(*database);
    // The 1 selects the sync anchor attribute, the same mask that the folder handler uses for its
    // own step.
    handler->incrementFSNodeAttributeByStep(*node, 1, step);
    unit.commit();
  }
  // As the extension's registration stores it: in memory and as a row.
  void registerEnumerator(const std::string& id, const FSFolderPtr& folder) {
    auto lock = locked();
    TransactionsOnThread unit(*database);
    // On failure ASSERT_TRUE returns from this helper at once, before the commit, so a failed
    // registration is not stored.
    ASSERT_TRUE(TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(deleteTombstoneManager)
                    .registerEnumerator(id, folder->getInodeId()));
    handler->registerEnumerator(folder->getInodeId(), id);
    unit.commit();
  }
  // Out of the tree, with the bookkeeping of a removal: tombstones, working-set change, anchor.
  void removeChild(const FSFolderPtr& folder, const FSNodePtr& child) {
    auto lock = locked();
    TransactionsOnThread unit(*database);
    // The node leaves the tree first, but the caller's pointer keeps the object alive, so its
    // inode id can still be read for the bookkeeping. Tests that expect a tombstone register the
    // enumerator before they call this.
    tree->deleteNode(child);
    handler->performBookkeepingForWorkingSet(child->getInodeId(), OperationType::REMOVE, lock, folder,
                                             deleteTombstoneManager, workingSetChangeTracker, false, false,
                                             false);
    unit.commit();
  }
  std::unordered_set<InodeId> tombstonesInMemory(const std::string& id, const FSFolderPtr& folder) {
    auto lock = locked();
    return deleteTombstoneManager.getDeletedItemsForEnumerator(id, folder->getInodeId());
  }
  // Reads the table rather than the manager, so that a test can tell a forgotten row from a
  // forgotten change in memory.
  EnumeratorToDeletedItemsMap storedTombstones() {
    auto lock = locked();
    EnumeratorToDeletedItemsMap stored;
    database->deleteTombstoneEnumeratorToDeletedItemTable().deserialize(stored);
    return stored;
  }
  SyncAnchorToChangedItemMap storedWorkingSetChanges() {
    auto lock = locked();
    SyncAnchorToChangedItemMap stored;
    database->workingSetSyncAnchorToChangedItemTable().deserialize(stored);
    return stored;
  }

  // The handler answers on the calling thread: exactly one response or one error per request.
  ChangeEnumerationResponse folderChange(const ChangeEnumerationRequest& request) {
    const auto responses = extension->folderChangeResponses().size();
    const auto errors = extension->folderChangeErrors().size();
    enumerationHandler->handleFolderChangeRequest(request);
    // The checks are EXPECT because ASSERT needs a function that returns void. If no response was
    // ever recorded, an empty one is returned, so the test goes on to fail on its values instead
    // of calling back() on an empty list.
    EXPECT_EQ(extension->folderChangeErrors().size(), errors) << "an error instead of a response";
    const auto all = extension->folderChangeResponses();
    EXPECT_EQ(all.size(), responses + 1);
    return all.empty() ? ChangeEnumerationResponse() : all.back();
  }
  void expectFolderChangeError(const ChangeEnumerationRequest& request) {
    const auto responses = extension->folderChangeResponses().size();
    const auto errors = extension->folderChangeErrors().size();
    enumerationHandler->handleFolderChangeRequest(request);
    EXPECT_EQ(extension->folderChangeResponses().size(), responses) << "a response instead of the error";
    const auto all = extension->folderChangeErrors();
    // ASSERT, since back() on an empty list would be undefined.
    ASSERT_EQ(all.size(), errors + 1);
    EXPECT_EQ(all.back(), request) << "the request goes back as it came";
  }
  ChangeEnumerationResponse wsChange(const ChangeEnumerationRequest& request) {
    const auto responses = extension->workingSetChangeResponses().size();
    const auto errors = extension->workingSetChangeErrors().size();
    enumerationHandler->handleWSChangeRequest(request);
    EXPECT_EQ(extension->workingSetChangeErrors().size(), errors) << "an error instead of a response";
    const auto all = extension->workingSetChangeResponses();
    EXPECT_EQ(all.size(), responses + 1);
    return all.empty() ? ChangeEnumerationResponse() : all.back();
  }

  // The expected icon and menu are derived from each record's own inode id, so decorations swapped
  // between two records are noticed. An empty list passes, which is why callers check the contents
  // separately.
  static void expectDecorated(const std::vector<TarnelToFpeNodeMetadata>& records) {
    for (const auto& record : records) {
      const auto expected = iconAndMenuFor(record.tarnelNodeMetadata.inodeId);
      EXPECT_EQ(record.iconOverlay, expected.iconOverlay) << record.tarnelNodeMetadata.inodeId;
      EXPECT_EQ(record.fpeContextMenuItems, expected.contextMenuItems) << record.tarnelNodeMetadata.inodeId;
    }
  }
};

// Five children and one tombstone, batches of two, through the folder-change worker: the folder's
// anchor rises by the three batches at once, the batches count up from the extension's anchor, and
// the last one clears the tombstones in memory and in the database.
TEST_F(EnumerationHandlerChangesTest, FolderChangesComeInBatchesWithDeletionsAndCountedAnchors) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const std::vector<FSFilePtr> children = files(docs, 6);
  registerEnumerator("e", docs);
  // Leaves five children to report and one tombstone, registered under "e" because the enumerator
  // was added before the removal.
  removeChild(docs, children[5]);
  const std::int64_t gone = idOf(children[5]);
  ASSERT_EQ(tombstonesInMemory("e", docs), std::unordered_set<InodeId>{children[5]->getInodeId()});
  ASSERT_EQ(storedTombstones()["e"], std::unordered_set<InodeId>{children[5]->getInodeId()});

  raiseAnchor(docs, 4);
  const std::uint64_t c = anchorOf(docs);
  // Two below the folder's anchor, so that the third request, at a + 2, equals the old value c. It
  // would be answered as up to date if the first batch had not raised the folder to c + 3.
  const std::int64_t a = static_cast<std::int64_t>(c) - 2;

  struct Batch {
    std::size_t updated;
    std::vector<std::int64_t> deleted;
    bool finished;
  };
  // Five children in twos make 2, 2 and 1. The single deletion fits into the first batch, because
  // both lists are paged from their start at the same time.
  const std::vector<Batch> expected = {{2, {gone}, false}, {2, {}, false}, {1, {}, true}};
  std::set<std::int64_t> reported;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("batch " + std::to_string(i + 1));
    const auto request = changeRequest(idOf(docs), a + static_cast<std::int64_t>(i), 2, "e");
    // The request is queued and answered by the worker, so the response at index i may be read
    // only after the wait for i + 1 responses.
    enumerationHandler->addFolderChangeEnumerationRequest(request);
    ASSERT_TRUE(extension->waitForFolderChangeResponses(i + 1));
    const ChangeEnumerationResponse response = extension->folderChangeResponses().at(i);
    EXPECT_EQ(response.updatedItems.size(), expected[i].updated);
    EXPECT_EQ(response.deletedItems, expected[i].deleted);
    // The returned anchor is the one the next round sends, which is what keeps the tracked
    // enumeration going.
    EXPECT_EQ(response.currSyncAnchor, a + static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(response.finished, expected[i].finished);
    EXPECT_EQ(response.folderInodeId, idOf(docs));
    EXPECT_EQ(response.enumeratorIdentifier, "e");
    expectDecorated(response.updatedItems);
    for (const std::int64_t inode : inodeSetOf(response.updatedItems)) {
      // insert() gives false for an inode that an earlier batch already contained.
      EXPECT_TRUE(reported.insert(inode).second) << "reported twice: " << inode;
    }
    // Holds from the first batch on: the whole step is taken with the snapshot, and later batches
    // leave the anchor alone.
    EXPECT_EQ(anchorOf(docs), c + 3) << "raised once, by the number of batches";
  }
  EXPECT_EQ(reported, (std::set<std::int64_t>{idOf(children[0]), idOf(children[1]), idOf(children[2]),
                                              idOf(children[3]), idOf(children[4])}));
  EXPECT_TRUE(extension->folderChangeErrors().empty());
  // Memory and table are checked apart, as the handler clears them with two calls.
  EXPECT_TRUE(tombstonesInMemory("e", docs).empty());
  EXPECT_EQ(storedTombstones().count("e"), 0u);

  // The extension now holds A + 3, still below the folder's C + 3: a new full snapshot, without
  // the tombstone that was reported.
  const ChangeEnumerationResponse again = folderChange(changeRequest(idOf(docs), a + 3, 10, "e"));
  // All five fit into a batch of 10, so the step is (5 + 9) / 10 = 1: the folder goes from c + 3
  // to c + 4 and the extension from a + 3 to a + 4.
  EXPECT_EQ(again.updatedItems.size(), 5u);
  EXPECT_TRUE(again.deletedItems.empty());
  EXPECT_EQ(again.currSyncAnchor, a + 4);
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(anchorOf(docs), c + 4);
}

// Requests answered in one response or refused with the error report, and what each leaves of
// the folder's anchor.
TEST_F(EnumerationHandlerChangesTest, SingleAnswersAndRefusals) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const FSFilePtr note = file(docs, "note.txt");
  // The false leaves this folder's children unfetched.
  const FSFolderPtr unfetched = folder(root(), "Later", false);
  const FSFolderPtr empty = folder(root(), "Empty");
  registerEnumerator("e", docs);
  registerEnumerator("e", empty);
  raiseAnchor(docs, 5);
  raiseAnchor(unfetched, 5);
  raiseAnchor(empty, 5);
  // Read after the setup and before the first request, as the baseline that shows whether a
  // request raised an anchor.
  const std::uint64_t docsAnchor = anchorOf(docs);
  const std::uint64_t fileAnchor = anchorOf(note);
  const std::uint64_t unfetchedAnchor = anchorOf(unfetched);
  const std::uint64_t emptyAnchor = anchorOf(empty);
  // One below is the smallest distance at which a folder counts as changed.
  const auto below = [](std::uint64_t anchor) { return static_cast<std::int64_t>(anchor) - 1; };

  // A file: its own record, finished, anchor 0.
  ChangeEnumerationResponse response = folderChange(changeRequest(idOf(note), 0, 10, "e"));
  ASSERT_EQ(inodeSetOf(response.updatedItems), std::set<std::int64_t>{idOf(note)});
  expectDecorated(response.updatedItems);
  EXPECT_TRUE(response.finished);
  EXPECT_EQ(response.currSyncAnchor, 0);
  // The path for a single node opens no unit of work, so its own anchor stays too.
  EXPECT_EQ(anchorOf(note), fileAnchor);

  // Up to date, with the request's anchor equal to the folder's or above it.
  for (const std::uint64_t requested : {docsAnchor, docsAnchor + 7}) {
    response = folderChange(changeRequest(idOf(docs), static_cast<std::int64_t>(requested), 10, "e"));
    EXPECT_TRUE(response.updatedItems.empty());
    EXPECT_TRUE(response.deletedItems.empty());
    EXPECT_TRUE(response.finished);
    // The answer names the folder's anchor even when the request was 7 above it, which brings the
    // extension back to the folder's value.
    EXPECT_EQ(response.currSyncAnchor, static_cast<std::int64_t>(docsAnchor));
  }
  // Counted here because the unfetched folder's second request further down logs the same text for
  // "e" and would make it three.
  EXPECT_EQ(logCount("Folder is already up-to-date enumeratorIdentifier: e", logging::Level::info), 2);

  // An empty folder without tombstones: one finished batch and no anchor step.
  response = folderChange(changeRequest(idOf(empty), below(emptyAnchor), 10, "e"));
  EXPECT_TRUE(response.updatedItems.empty());
  EXPECT_TRUE(response.deletedItems.empty());
  EXPECT_TRUE(response.finished);
  // The step is (0 + 9) / 10 = 0, while the batch still counts one up from the request. The
  // extension therefore ends level with the folder, and its next request is up to date.
  EXPECT_EQ(response.currSyncAnchor, static_cast<std::int64_t>(emptyAnchor));
  EXPECT_EQ(anchorOf(empty), emptyAnchor);

  // Not fetched: refused while it has changes, up to date otherwise.
  expectFolderChangeError(changeRequest(idOf(unfetched), below(unfetchedAnchor), 10, "e"));
  EXPECT_EQ(logCount("Folder InodeId: " + std::to_string(idOf(unfetched)) + " is not already fetched.",
                     logging::Level::error),
            1);
  EXPECT_EQ(anchorOf(unfetched), unfetchedAnchor);
  // The same folder that was just refused: the anchors are compared before the children are looked
  // at, so with nothing new it does not matter that they were not fetched.
  response =
      folderChange(changeRequest(idOf(unfetched), static_cast<std::int64_t>(unfetchedAnchor), 10, "e"));
  EXPECT_TRUE(response.finished);
  EXPECT_EQ(response.currSyncAnchor, static_cast<std::int64_t>(unfetchedAnchor));

  // Refused before anything changes: an inode the tree does not hold, an enumerator not
  // registered on the folder, and batch sizes that could never finish.
  expectFolderChangeError(changeRequest(987654, 0, 10, "e"));
  // Fails when the tombstones are read, after the children were recorded but before the anchor
  // step, so the folder's anchor is unchanged.
  expectFolderChangeError(changeRequest(idOf(docs), below(docsAnchor), 10, "stranger"));
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(size);
    expectFolderChangeError(changeRequest(idOf(docs), below(docsAnchor), size, "e"));
  }
  EXPECT_EQ(anchorOf(docs), docsAnchor);
  // One warning for the unregistered enumerator and three for the batch sizes.
  EXPECT_GE(logCount("Unable to handle change enumeration request for: " + std::to_string(idOf(docs)),
                     logging::Level::warning),
            4);

  // Nothing was tracked by the refusals: the next valid request starts at the first batch.
  response = folderChange(changeRequest(idOf(docs), below(docsAnchor), 10, "e"));
  EXPECT_EQ(inodeSetOf(response.updatedItems), std::set<std::int64_t>{idOf(note)});
  // One above the request, which is the folder's anchor before this snapshot. The single child
  // makes one batch, so the folder itself moves on to docsAnchor + 1.
  EXPECT_EQ(response.currSyncAnchor, static_cast<std::int64_t>(docsAnchor));
  EXPECT_TRUE(response.finished);
  EXPECT_EQ(anchorOf(docs), docsAnchor + 1);
}

// A follow-up that repeats an older anchor while batching is in progress: the tracking is dropped
// and a new snapshot starts from its first batch, raising the folder's anchor again.
TEST_F(EnumerationHandlerChangesTest, AStaleAnchorDropsTheTrackingAndTakesANewSnapshot) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const std::vector<FSFilePtr> children = files(docs, 6);
  registerEnumerator("e", docs);
  removeChild(docs, children[5]);
  raiseAnchor(docs, 3);
  const std::uint64_t c = anchorOf(docs);
  // After the first batch the tracker expects a + 1, which equals c, while the folder stands at c
  // + 3.
  const std::int64_t a = static_cast<std::int64_t>(c) - 1;

  ChangeEnumerationResponse first = folderChange(changeRequest(idOf(docs), a, 2, "e"));
  ASSERT_EQ(first.currSyncAnchor, a + 1);
  ASSERT_EQ(anchorOf(docs), c + 3);

  // Repeats a instead of a + 1. The folder is still ahead of both, so the request gets past the
  // up-to-date check and reaches the comparison with the tracked anchor.
  const ChangeEnumerationResponse restarted = folderChange(changeRequest(idOf(docs), a, 2, "e"));
  EXPECT_EQ(logCount("Change enumeration request made for unexpected syncAnchor, folderId: " +
                         std::to_string(idOf(docs)) + ", requested syncAnchor: " + std::to_string(a) +
                         ", tracked syncAnchor: " + std::to_string(a + 1),
                     logging::Level::warning),
            1);
  EXPECT_EQ(restarted.updatedItems.size(), 2u);
  EXPECT_EQ(restarted.deletedItems, std::vector<std::int64_t>{idOf(children[5])})
      << "the tombstone is not cleared until a batch finishes";
  EXPECT_EQ(restarted.currSyncAnchor, a + 1);
  EXPECT_FALSE(restarted.finished);
  // Each snapshot of five children in twos adds 3, so two snapshots add 6. The dropped one does
  // not give its step back.
  EXPECT_EQ(anchorOf(docs), c + 6);
  // Neither enumeration has reached its last batch, and only that one clears tombstones.
  EXPECT_EQ(tombstonesInMemory("e", docs).size(), 1u);
}

// The enumerator's registration was stored, but no item of its folder was deleted before the
// engine stopped: the start-up load gives it no tombstone rows. Its change enumeration still works.
TEST_F(EnumerationHandlerChangesTest, ARegistrationLoadedAtStartUpWithoutTombstonesStillEnumeratesChanges) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const std::vector<FSFilePtr> children = files(docs, 3);
  registerEnumerator("e", docs);
  raiseAnchor(docs, 2);
  const std::uint64_t c = anchorOf(docs);

  FolderToEnumeratorsMap folders;
  EnumeratorToDeletedItemsMap deleted;
  {
    auto lock = locked();
    database->deleteTombstoneFolderToEnumeratorTable().deserialize(folders);
    database->deleteTombstoneEnumeratorToDeletedItemTable().deserialize(deleted);
  }
  // These two checks establish the case under test: the folder has a row for the enumerator, but
  // the enumerator has no row of deleted items.
  ASSERT_EQ(folders[docs->getInodeId()], std::unordered_set<std::string>{"e"});
  ASSERT_TRUE(deleted.empty());

  // Resets first, because a plain assignment would build the new handler while the old one still
  // exists.
  enumerationHandler.reset();
  // Built from the loaded maps as at start-up, in place of the fixture's manager, which has known
  // the enumerator since its registration.
  DeleteTombstoneManager reloaded(*tree, folders, deleted);
  enumerationHandler = std::make_unique<EnumerationHandler>(
      localDataManager, *tree, *factory, extension, ipc, *isMarkedForOffline, EnumerationPagingTracker(),
      folderFetcher, *database, workingSetChangeTracker, reloaded, *handler, engineMutex, exitSignal);

  const ChangeEnumerationResponse response =
      folderChange(changeRequest(idOf(docs), static_cast<std::int64_t>(c) - 1, 10, "e"));
  EXPECT_EQ(inodeSetOf(response.updatedItems),
            (std::set<std::int64_t>{idOf(children[0]), idOf(children[1]), idOf(children[2])}));
  EXPECT_TRUE(response.deletedItems.empty());
  EXPECT_TRUE(response.finished);
  // Three children in one batch of 10: the request's c - 1 counts up by one.
  EXPECT_EQ(response.currSyncAnchor, static_cast<std::int64_t>(c));
  // The handler works on the local manager above but is itself a fixture member that outlives the
  // test body, so it has to go first.
  enumerationHandler.reset();
}

// Log entries 11 to 15 change x, y, x, z and w, and w has left the tree. Each request first
// acknowledges the entries up to its anchor, in memory and in the database.
TEST_F(EnumerationHandlerChangesTest, WorkingSetChangesAreBatchedByAnchorAndAcknowledgedRowsGo) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const FSFilePtr x = file(docs, "x");
  const FSFilePtr y = file(docs, "y");
  const FSFilePtr z = file(docs, "z");
  const FSFilePtr w = file(docs, "w");
  {
    auto lock = locked();
    TransactionsOnThread unit(*database);
    std::vector<std::uint64_t> cleared;
    // Creating the files may already have logged changes. All entries are cleared from the
    // tracker, and the anchors it hands back in cleared are used to remove the matching rows.
    TransactionsOnThread::add<WorkingSetChangeTrackerClearChangesTx>(workingSetChangeTracker)
        .clearChangesUptoSyncAnchor(std::numeric_limits<std::uint64_t>::max(), cleared);
    handler->removeWorkingSetSyncAnchorToChangedItem({cleared.begin(), cleared.end()});
    // The counter may only be moved forward; setting it back would hand out anchors that were
    // already used.
    ASSERT_LE(counters->nextWorkingSetSyncAnchor, 11u);
    counters->nextWorkingSetSyncAnchor = 11;
    // Each call takes the next anchor, so x gets 11 and 13, y 12, z 14 and w 15.
    for (const FSFilePtr& changed : {x, y, x, z, w}) {
      handler->updateWorkingSetChangeTracker(changed->getInodeId(), workingSetChangeTracker, nullptr, false);
    }
    // Deleted directly and not through removeChild(), whose bookkeeping would add a sixth entry to
    // the log.
    tree->deleteNode(w);
    unit.commit();
  }
  ASSERT_EQ(storedWorkingSetChanges(), (SyncAnchorToChangedItemMap{{11, x->getInodeId()},
                                                                   {12, y->getInodeId()},
                                                                   {13, x->getInodeId()},
                                                                   {14, z->getInodeId()},
                                                                   {15, w->getInodeId()}}));

  // Batch sizes that could never make progress are refused before the acknowledgement.
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-3}}) {
    // Anchor 13 would acknowledge entries 11 to 13, so the five rows found below show that the
    // refusal came first.
    enumerationHandler->handleWSChangeRequest(changeRequest(42, 13, size, "ws"));
  }
  ASSERT_EQ(extension->workingSetChangeErrors().size(), 2u);
  EXPECT_EQ(extension->workingSetChangeErrors().front(), changeRequest(42, 13, 0, "ws"));
  EXPECT_EQ(storedWorkingSetChanges().size(), 5u);

  ChangeEnumerationResponse response = wsChange(changeRequest(42, 10, 3, "ws"));
  EXPECT_EQ(inodeSetOf(response.updatedItems), (std::set<std::int64_t>{idOf(x), idOf(y)}));
  EXPECT_EQ(response.updatedItems.size(), 2u) << "x changed twice, reported once";
  EXPECT_TRUE(response.deletedItems.empty());
  // The batch covers anchors 11 to 13, so it ends at 10 + 3 although only two items were reported.
  EXPECT_EQ(response.currSyncAnchor, 13);
  EXPECT_FALSE(response.finished);
  // 42 does not have to be a node: the working-set handler copies the id into the response without
  // looking it up.
  EXPECT_EQ(response.folderInodeId, 42);
  EXPECT_EQ(response.enumeratorIdentifier, "ws");
  expectDecorated(response.updatedItems);
  EXPECT_EQ(storedWorkingSetChanges().size(), 5u) << "anchor 10 acknowledges nothing";

  // Sending 13 back acknowledges the first batch: rows 11 to 13 go before entries 14 and 15 are
  // read.
  response = wsChange(changeRequest(42, 13, 3, "ws"));
  EXPECT_EQ(inodeSetOf(response.updatedItems), std::set<std::int64_t>{idOf(z)});
  EXPECT_EQ(response.deletedItems, std::vector<std::int64_t>{idOf(w)});
  // 13 + 3 would be 16; the answer stops at the log's last anchor.
  EXPECT_EQ(response.currSyncAnchor, 15);
  EXPECT_TRUE(response.finished);
  expectDecorated(response.updatedItems);
  EXPECT_EQ(logCount("Deleted node inodeID: " + std::to_string(idOf(w)), logging::Level::info), 1);
  EXPECT_EQ(storedWorkingSetChanges(),
            (SyncAnchorToChangedItemMap{{14, z->getInodeId()}, {15, w->getInodeId()}}));

  // Caught up, and beyond: nothing to report, everything acknowledged.
  for (const std::int64_t anchor : {15, 20}) {
    response = wsChange(changeRequest(42, anchor, 3, "ws"));
    EXPECT_TRUE(response.updatedItems.empty());
    EXPECT_TRUE(response.deletedItems.empty());
    EXPECT_TRUE(response.finished);
    EXPECT_EQ(response.currSyncAnchor, 15);
  }
  EXPECT_TRUE(storedWorkingSetChanges().empty());
  EXPECT_EQ(
      logCount("No new WS changes to report (fromSyncAnchor: 20; newSyncAnchor: 15).", logging::Level::info),
      1);
}

// One failed icon call fails the whole answer: the error report with the request, no response.
TEST_F(EnumerationHandlerChangesTest, AFailureWhileBuildingTheAnswerSendsTheErrorReport) {
  const FSFolderPtr docs = folder(root(), "Docs");
  files(docs, 2);
  registerEnumerator("e", docs);
  raiseAnchor(docs, 1);
  const std::uint64_t c = anchorOf(docs);
  std::int64_t wsAnchor = 0;
  {
    // Two entries: the request's anchor acknowledges the first and the second is reported.
    auto lock = locked();
    TransactionsOnThread unit(*database);
    // The folder is still in the tree, so the remaining entry becomes an updated item and needs an
    // icon call that can fail. A deleted item would need none.
    for (int i = 0; i < 2; ++i) {
      handler->updateWorkingSetChangeTracker(docs->getInodeId(), workingSetChangeTracker, nullptr, false);
    }
    unit.commit();
    // One below the current anchor, which leaves exactly the second entry to report.
    wsAnchor = static_cast<std::int64_t>(workingSetChangeTracker.getCurrentWorkingSetSyncAnchor()) - 1;
  }
  // The number counts calls from the start of the fixture, so this picks the next one. It is
  // worked out again before the second request, because the first one has made calls in between.
  icons.failIconCall = static_cast<int>(icons.iconCalls().size()) + 1;
  expectFolderChangeError(changeRequest(idOf(docs), static_cast<std::int64_t>(c) - 1, 10, "e"));

  icons.failIconCall = static_cast<int>(icons.iconCalls().size()) + 1;
  const auto request = changeRequest(7, wsAnchor, 10, "ws");
  enumerationHandler->handleWSChangeRequest(request);
  ASSERT_EQ(extension->workingSetChangeErrors().size(), 1u);
  EXPECT_EQ(extension->workingSetChangeErrors().back(), request);
  EXPECT_TRUE(extension->workingSetChangeResponses().empty());
  // The full stop and space after the 7 keep ids that merely begin with 7 from matching.
  EXPECT_GE(logCount("Unable to handle change enumeration request for: 7. ", logging::Level::error), 1);
}

}  // namespace
}  // namespace kiv
