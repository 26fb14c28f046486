/*
 * Tests that a tracker writes one row per event under its own item, whichever item the event is
 * about, that it writes the operation type at the first event alone, and that finished rows
 * disappear at the next event. Changes are reported through the fixture's sender inside a unit of
 * work, and the rows are then read back from the database. Expected event ids count up from 0 in
 * the order of reporting, so the order of the calls in a test matters.
 */
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nodemetadata_types.h"
#include "shared/logging/logcapture.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

class FleTrackerForOperationTest : public ::testing::Test {
 protected:
  // Opens the scope before adding the sender's record, as the record belongs to the open scope. An
  // exception from `change` skips the commit, so the unit ends rolled back.
  void unit(const std::function<void()>& change) {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    change();
    transactions.commit();
  }
  void create(const FSNodePtr& node) {
    f.sender.createEvent(*node, NodeMetadata(), f.factory.getCurrentNodeMetadata(*node), boost::none);
  }
  void remove(const FSNodePtr& node) {
    f.sender.deleteEvent(*node, f.factory.getNodeMetadataAtLastConsistentState(*node), NodeMetadata(),
                         boost::none);
  }
  void move(const FSNodePtr& node, const FSFolderPtr& to, const std::string& name) {
    // The old record has to be read before the rename, which changes the node's path; the sender
    // compares the two paths to choose the event type.
    const NodeMetadata before = f.factory.getNodeMetadataAtLastConsistentState(*node);
    f.tree->rename(node, to, name);
    f.sender.moveEvent(*node, before, f.factory.getCurrentNodeMetadata(*node), boost::none);
  }
  std::vector<ItemChangeFleMappingEntry> rows(const FSNodePtr& item) {
    return f.database->getItemChangeFleMappings(item->getInodeId());
  }

  test::LogCapture log;
  test::FleFixture f;
};

TEST_F(FleTrackerForOperationTest, EveryEventOfTheOperationIsTiedToItsItemWithTheInodeOfItsReportedSide) {
  FSFolderPtr project = f.folder(f.root(), "Project");
  FSFilePtr inside = f.file(project, "inside.txt");
  FSFolderPtr temporary = f.folder(f.root(), ".TemporaryItems");
  FSFilePtr other = f.file(f.root(), "other.txt");
  const InodeId item = project->getInodeId();
  {
    // The inner scope ends this tracker before the second one below subscribes; otherwise both
    // would write a row for each later event.
    FleTrackerForOperation tracker(item, "system-7", FpeOperationType::RenameOrMove, *f.database, f.sender);
    unit([&] {
      move(project, temporary, "Project");  // two events: the file's, then the folder's
      create(other);                        // another item's event is tied to the operation too
      remove(other);
    });
  }
  const InodeId p = project->getInodeId();
  const InodeId i = inside->getInodeId();
  const InodeId o = other->getInodeId();
  const InodeId root = f.root()->getInodeId();
  using E = ItemChangeFleMappingEntry;
  // Ignored events and the deletion name the inode of their old side and the creation that of its
  // new side. The parent is filled for the moved folder and the deletion, both directly under the
  // root before, and empty for the inner file and the creation.
  EXPECT_EQ(rows(project),
            (std::vector<E>{{item, 0, false, i, FleOperationType::BecameIgnored, std::nullopt, false},
                            {item, 1, false, p, FleOperationType::BecameIgnored, root, false},
                            {item, 2, false, o, FleOperationType::Create, std::nullopt, false},
                            {item, 3, false, o, FleOperationType::Delete, root, false}}));
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(item), FpeOperationType::RenameOrMove);
  EXPECT_EQ(f.database->getItemChangeSystemId(item), "system-7");
  EXPECT_TRUE(rows(other).empty());

  // Back out of the filtered folder: the new side names the item.
  FleTrackerForOperation tracker(item, "system-7", std::nullopt, *f.database, f.sender);
  unit([&] { move(project, f.root(), "Project"); });
  const std::vector<E> all = rows(project);
  ASSERT_EQ(all.size(), 6u);
  // Ids go on from 3, and the folder now precedes its file, the reverse of the way in.
  EXPECT_EQ(all[4],
            (E{item, 4, false, p, FleOperationType::BecameNotIgnored, temporary->getInodeId(), false}));
  EXPECT_EQ(all[5], (E{item, 5, false, i, FleOperationType::BecameNotIgnored, std::nullopt, false}));
}

TEST_F(FleTrackerForOperationTest, TheOperationTypeIsWrittenOnceAtTheFirstEventAndNotAtAllWithoutOne) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  FSFilePtr quiet = f.file(f.root(), "quiet.txt");
  { FleTrackerForOperation tracker(quiet->getInodeId(), FpeOperationType::Delete, *f.database, f.sender); }
  // That tracker heard no event before it was destroyed, so its type was not written.
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(quiet->getInodeId()), std::nullopt);

  FleTrackerForOperation tracker(file->getInodeId(), FpeOperationType::Edit, *f.database, f.sender);
  unit([&] { create(file); });
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(file->getInodeId()), FpeOperationType::Edit);
  // Changed meanwhile by someone else: the tracker does not write it again.
  {
    TransactionsOnThread transactions(*f.database);
    f.database->updateItemChangeFpeOperationType(file->getInodeId(), FpeOperationType::Delete);
    transactions.commit();
  }
  // The same tracker hears a second event: it adds a row, yet Delete stays because the type was
  // already written at the first.
  unit([&] { remove(file); });
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(file->getInodeId()), FpeOperationType::Delete);
  EXPECT_EQ(rows(file).size(), 2u);
}

TEST_F(FleTrackerForOperationTest, ACreationWithoutSystemIdWarnsOnceAndIsStillTracked) {
  FSFilePtr file = f.file(f.root(), "new.txt");
  FleTrackerForOperation tracker(file->getInodeId(), FpeOperationType::Create, *f.database, f.sender);
  unit([&] {
    create(file);
    remove(file);
  });
  // The constructor warns, not the recording of events, so two events still give one warning.
  EXPECT_EQ(log.count("System ID required for operation type Create"), 1);
  EXPECT_EQ(rows(file).size(), 2u);
  EXPECT_EQ(f.database->getItemChangeFpeOperationType(file->getInodeId()), FpeOperationType::Create);
  EXPECT_EQ(tracker.getCountOfFleWithEngineProcessingPending(), 2u);
}

TEST_F(FleTrackerForOperationTest, PendingEventsAreCountedPerItemAndFinishedRowsGoAtTheNextEvent) {
  FSFilePtr a = f.file(f.root(), "a.txt");
  FSFilePtr b = f.file(f.root(), "b.txt");
  {
    // Scoped so that it is gone before `a` is reported: a live tracker for `b` would take events 1
    // and 2 as well.
    FleTrackerForOperation trackerB(b->getInodeId(), std::nullopt, *f.database, f.sender);
    unit([&] { create(b); });  // event 0
  }
  FleTrackerForOperation trackerA(a->getInodeId(), std::nullopt, *f.database, f.sender);
  unit([&] {
    create(a);  // event 1
    remove(a);  // event 2
  });
  EXPECT_EQ(trackerA.getCountOfFleWithEngineProcessingPending(), 2u);
  // A fresh tracker that has heard nothing still finds event 0, because the count comes from the
  // stored rows.
  EXPECT_EQ(FleTrackerForOperation(b->getInodeId(), std::nullopt, *f.database, f.sender)
                .getCountOfFleWithEngineProcessingPending(),
            1u);

  // Both sides finished with event 1: its row stays until the item's next event removes it.
  {
    TransactionsOnThread transactions(*f.database);
    EXPECT_EQ(f.database->markItemChangeFleProcessedInEngine({1}), std::set<InodeId>{a->getInodeId()});
    f.database->markItemChangeFleProcessedInTarnel(1);
    transactions.commit();
  }
  EXPECT_EQ(trackerA.getCountOfFleWithEngineProcessingPending(), 1u);
  EXPECT_EQ(rows(a).size(), 2u);
  // Recording event 3 also removes the finished row 1, so rows 1 and 2 become 2 and 3.
  unit([&] { create(a); });  // event 3
  const std::vector<ItemChangeFleMappingEntry> left = rows(a);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].fleEventId, 2);
  EXPECT_EQ(left[1].fleEventId, 3);
}

TEST_F(FleTrackerForOperationTest, ADestroyedTrackerNoLongerListens) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  {
    FleTrackerForOperation tracker(file->getInodeId(), std::nullopt, *f.database, f.sender);
    unit([&] { create(file); });
  }
  // Still sent, making 2 events, but with nobody listening the item keeps its 1 row.
  unit([&] { remove(file); });
  EXPECT_EQ(rows(file).size(), 1u);
  EXPECT_EQ(f.recording.events.size(), 2u);
}

}  // namespace
}  // namespace kiv
