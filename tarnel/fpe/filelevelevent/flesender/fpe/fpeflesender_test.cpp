/*
 * Tests the path of an event from a reported change to the IPC sender: it gets an id, is stored
 * and queued, is announced on the signal, and leaves when the unit commits. Many tests run a
 * change through `unit` and then compare what the signal announced while queuing, what the IPC
 * sender received after the commit, and what the database holds. Differences between these views
 * show rollbacks, failed stores and refused events. Further tests cover which paths are reported,
 * how moves turn into ignored or not-ignored events, and when a rename would hide missing
 * contents.
 */
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nodemetadata_types.h"
#include "shared/logging/logcapture.h"
#include "sync_types.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/exception/sqliteerror.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using Ids = std::vector<std::int64_t>;

static_assert(noexcept(std::declval<FleSenderTx&>().commit()), "runs after the database has committed");

// What the sender's signal announced.
struct Queued {
  std::int64_t eventId;
  FleOperationType type;
  boost::optional<InodeId> inodeId;
};

// The listener fills `queued` as events are queued, so it also records those whose unit is later
// rolled back. Use the recording to check what really left.
class FpeFleSenderTest : public ::testing::Test {
 protected:
  FpeFleSenderTest() {
    connection_ = f.sender.listen(
        [this](const FileLevelEvent& event, const boost::optional<InodeId>& inodeId, FleOperationType type) {
          queued.push_back({event.eventId, type, inodeId});
        });
  }

  // One unit of work with the sender's record, committed unless told otherwise.
  void unit(const std::function<void()>& change, bool commit = true) {
    // The scope must be open before the sender's record is added to it. Leaving without a commit,
    // by flag or by exception, rolls the database back and destroys the record, which drops the
    // queue.
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    change();
    if (commit) {
      transactions.commit();
    }
  }

  // Moves (or renames) the node in the tree and reports it as the handlers do.
  void move(const FSNodePtr& node, const FSFolderPtr& to, const std::string& name) {
    // Read before the rename, as the old and new paths together decide whether this is a move, a
    // becoming ignored or a becoming not ignored.
    const NodeMetadata before = f.factory.getNodeMetadataAtLastConsistentState(*node);
    f.tree->rename(node, to, name);
    f.sender.moveEvent(*node, before, f.factory.getCurrentNodeMetadata(*node), boost::none);
  }
  void create(const FSNodePtr& node, const boost::optional<std::string>& process = boost::none) {
    f.sender.createEvent(*node, NodeMetadata(), f.factory.getCurrentNodeMetadata(*node), process);
  }

  // The inodes of the events handed to the IPC sender, each from its side that is not empty.
  Ids sentItems() const {
    Ids items;
    for (const FileLevelEvent& event : f.recording.events) {
      items.push_back(event.newNode.inodeId != 0 ? event.newNode.inodeId : event.oldNode.inodeId);
    }
    return items;
  }
  std::vector<FleOperationType> queuedTypes() const {
    std::vector<FleOperationType> types;
    for (const Queued& q : queued) {
      types.push_back(q.type);
    }
    return types;
  }
  // Called inside a unit it also sees that unit's rows, not yet committed.
  Ids storedIds() {
    Ids ids;
    for (const FileLevelEvent& event : f.storedEvents()) {
      ids.push_back(event.eventId);
    }
    return ids;
  }
  bool dirty(const FSFilePtr& file) const { return f.cache->hasDirtyData(*file); }

  test::LogCapture log;
  test::FleFixture f;
  std::vector<Queued> queued;

 private:
  // Declared last and so destroyed first: the listener is gone before `queued` and the sender are.
  boost::signals2::scoped_connection connection_;
};

TEST_F(FpeFleSenderTest, ACreationIsSentOnlyWhenItsUnitCommitsWithItsIdStoredFirst) {
  FSFolderPtr docs = f.folder(f.root(), "Docs");
  FSFilePtr file = f.file(docs, "plan.txt", "0123456789");
  // A start other than 0 shows that the id comes from the counter: the event takes 7 and the
  // stored next id becomes 8.
  f.counters->nextFileLevelEventId = 7;
  unit([&] {
    create(file, std::string("TextEdit"));
    EXPECT_TRUE(f.recording.events.empty());  // queued, not sent
  });
  ASSERT_EQ(f.recording.events.size(), 1u);
  const FileLevelEvent& event = f.recording.events[0];
  EXPECT_EQ(event.eventId, 7);
  EXPECT_EQ(event.processName, "textedit");
  EXPECT_EQ(event.oldNode, NodeMetadata());
  EXPECT_EQ(event.newNode.vpath, "/Docs/plan.txt");
  EXPECT_EQ(event.newNode.size, 10);
  // The root is left out of the ancestors of /Docs/plan.txt, leaving Docs alone.
  EXPECT_EQ(event.newNode.ancestorIds, Ids{docs->getInodeId().toIpc()});
  EXPECT_EQ(storedIds(), Ids{7});
  EXPECT_EQ(f.database->countersTable().getNextFileLevelEventId(), 8u);
  EXPECT_EQ(queuedTypes(), std::vector<FleOperationType>{FleOperationType::Create});
  EXPECT_FALSE(queued[0].inodeId);
  EXPECT_GE(log.find("Serializing and queuing FLE Type: Create, details: FileLevelEvent(eventId: 7"), 0);
}

TEST_F(FpeFleSenderTest, ARolledBackUnitSendsNothingStoresNothingAndItsIdIsNeverReused) {
  FSFilePtr a = f.file(f.root(), "a.txt");
  FSFilePtr b = f.file(f.root(), "b.txt");
  FSFilePtr c = f.file(f.root(), "c.txt");
  unit([&] { create(a); });
  // Takes id 1 and rolls back. The counter is not wound back, so the third unit gets 2 and the
  // stored ids are 0 and 2.
  unit([&] { create(b); }, false);
  EXPECT_EQ(f.recording.events.size(), 1u);
  EXPECT_EQ(storedIds(), Ids{0});
  unit([&] { create(c); });
  ASSERT_EQ(f.recording.events.size(), 2u);
  EXPECT_EQ(f.recording.events[1].eventId, 2);
  EXPECT_EQ(f.recording.events[1].newNode.inodeId, c->getInodeId().toIpc());
  EXPECT_EQ(storedIds(), (Ids{0, 2}));
}

TEST_F(FpeFleSenderTest, AFailingStoreRollsTheUnitBackAndNothingIsSent) {
  FSFilePtr a = f.file(f.root(), "a.txt");
  FSFilePtr b = f.file(f.root(), "b.txt");
  unit([&] { create(a); });
  f.counters->nextFileLevelEventId = 0;  // the next id is taken: the row cannot be stored
  EXPECT_THROW(unit([&] {
                 create(b);
                 // Reached only if storing did not throw; the exception should leave `create` and
                 // skip the unit's commit.
                 ADD_FAILURE() << "the store should have failed";
               }),
               io::sqlite::error);
  EXPECT_EQ(f.recording.events.size(), 1u);
  EXPECT_EQ(storedIds(), Ids{0});
  // The queue is empty again: the next unit sends only its own event.
  f.counters->nextFileLevelEventId = 5;
  // With a free id the same file goes through. Had the failed attempt stayed queued, `b` would
  // appear twice after `a`.
  unit([&] { create(b); });
  EXPECT_EQ(sentItems(), (Ids{a->getInodeId().toIpc(), b->getInodeId().toIpc()}));
}

TEST_F(FpeFleSenderTest, CommittingNeverThrowsAndAnEventTheIpcSenderRefusesStaysStored) {
  FSFilePtr a = f.file(f.root(), "a.txt");
  FSFilePtr b = f.file(f.root(), "b.txt");
  // Refuses by event id: 0 is the event for `a`, the first one queued.
  f.recording.refused = {0};
  EXPECT_NO_THROW(unit([&] {
    create(a);
    create(b);
  }));
  // The refused event is reported; the next one is still handed over, and both stay stored
  // for the next start.
  EXPECT_EQ(log.count("Failed to hand file-level event 0 to the sync application"), 1);
  EXPECT_EQ(sentItems(), Ids{b->getInodeId().toIpc()});
  EXPECT_EQ(storedIds(), (Ids{0, 1}));
  EXPECT_EQ(f.sizeSeenBySync(*a), 10u);

  // Nothing was left queued.
  unit([] {});
  EXPECT_EQ(f.recording.events.size(), 1u);
  EXPECT_EQ(log.count("Sending 0 fle(s)"), 1);
  // The number logged is that of the queued events, so it is 2 although one was refused.
  EXPECT_EQ(log.count("Sending 2 fle(s)"), 1);
}

TEST_F(FpeFleSenderTest, OnlyTheFileProviderSenderReportsAnUnchangedItem) {
  FSFilePtr file = f.file(f.root(), "same.txt");
  const NodeMetadata record = f.factory.getCurrentNodeMetadata(*file);
  // Shares the database with the fixture's sender but has a queue of its own, which the unit's
  // record does not send; stored rows are what tells the two apart.
  BaseFleSender base(f.factory, *f.cache, *f.database, f.recording);
  unit([&] {
    // Equal records on both sides: the base sender makes no event of them.
    base.editEvent(*file, record, record, boost::none);
    EXPECT_TRUE(storedIds().empty());
    f.sender.editEvent(*file, record, record, boost::none);
    EXPECT_EQ(storedIds().size(), 1u);
  });
  EXPECT_EQ(queuedTypes(), std::vector<FleOperationType>{FleOperationType::Edit});
}

TEST_F(FpeFleSenderTest, AnEventWhoseOldSideIsTheRootIsDropped) {
  const NodeMetadata rootRecord = f.factory.getCurrentNodeMetadata(*f.root());
  NodeMetadata changed = rootRecord;
  // Makes the two records differ, so that the base sender cannot drop the event merely for being
  // unchanged.
  changed.__set_syncAnchor(99);
  BaseFleSender base(f.factory, *f.cache, *f.database, f.recording);
  for (BaseFleSender* sender : {static_cast<BaseFleSender*>(&f.sender), &base}) {
    EXPECT_EQ(sender->maybeCreateFle(rootRecord, changed), nullptr);
    // A deletion has an empty new side; the root is still recognised from the old one.
    EXPECT_EQ(sender->maybeCreateFle(rootRecord, NodeMetadata()), nullptr);
    // Only the old side is looked at: a creation is never taken for the root.
    EXPECT_NE(sender->maybeCreateFle(NodeMetadata(), rootRecord), nullptr);
  }
}

TEST_F(FpeFleSenderTest, CreationsAndEditsAreJudgedByTheNewPathAndDeletionsByTheOld) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  const NodeMetadata plain = f.factory.getCurrentNodeMetadata(*file);
  // Only the path is altered; the inode stays that of the real file, so path rules alone decide
  // the outcome.
  NodeMetadata ignorable = plain;
  ignorable.vpath = "/~$a.docx";
  NodeMetadata filtered = plain;
  filtered.vpath = "/.TemporaryItems/a.txt";
  const NodeMetadata none;
  using Operation = void (BaseFleSender::*)(const MacFSNode&, const NodeMetadata&, const NodeMetadata&,
                                            const boost::optional<std::string>&);
  struct Case {
    const char* what;
    Operation operation;
    NodeMetadata oldSide;
    NodeMetadata newSide;
    bool sent;
  };
  // The two edits mirror each other: with an ignorable new path nothing is sent, with an ignorable
  // old path the event goes out. Deletions have just an old path to go by.
  const std::vector<Case> cases = {
      {"create", &BaseFleSender::createEvent, none, plain, true},
      {"create ignorable", &BaseFleSender::createEvent, none, ignorable, false},
      {"create filtered", &BaseFleSender::createEvent, none, filtered, false},
      {"edit to ignorable", &BaseFleSender::editEvent, plain, ignorable, false},
      {"edit from ignorable", &BaseFleSender::editEvent, ignorable, plain, true},
      {"delete", &BaseFleSender::deleteEvent, plain, none, true},
      {"delete ignorable", &BaseFleSender::deleteEvent, ignorable, none, false},
      {"delete filtered", &BaseFleSender::deleteEvent, filtered, none, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = queued.size();
    unit([&] { (f.sender.*c.operation)(*file, c.oldSide, c.newSide, boost::none); });
    // `queued` keeps growing over the cases, so each is judged by the difference.
    EXPECT_EQ(queued.size() - before, c.sent ? 1u : 0u) << c.what;
  }
  // A deletion names the parent the node has in the tree.
  ASSERT_EQ(queued.back().type, FleOperationType::Delete);
  // The last two deletions queue nothing, so the last entry is that of the plain one; the file
  // lies directly under the root.
  EXPECT_EQ(queued.back().inodeId, f.root()->getInodeId());
}

TEST_F(FpeFleSenderTest, AnIgnoredCreationStillTakesTheCurrentSizeAsTheSizeTheSyncApplicationSaw) {
  FSFilePtr file = f.file(f.root(), "~$draft.docx", "0123456789");
  // Set to 0 first, so the 10 expected below can come only from the creation.
  f.cache->getCacheFileImpl(*file).setSizeAtLastConsistentState(0);
  unit([&] { create(file); });
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(f.sizeSeenBySync(*file), 10u);
}

TEST_F(FpeFleSenderTest, TheProcessNameIsStoredInSmallLettersAndAnEmptyOneIsLeftOut) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  NodeMetadata edited = f.factory.getCurrentNodeMetadata(*file);
  edited.size = 11;
  unit([&] {
    f.sender.editEvent(*file, f.factory.getCurrentNodeMetadata(*file), edited, std::string("Microsoft Word"));
    f.sender.editEvent(*file, f.factory.getCurrentNodeMetadata(*file), edited, std::string());
    f.sender.editEvent(*file, f.factory.getCurrentNodeMetadata(*file), edited, boost::none);
  });
  ASSERT_EQ(f.recording.events.size(), 3u);
  EXPECT_EQ(f.recording.events[0].processName, "microsoft word");
  // An empty name leaves the field unset, just as no name does, rather than storing an empty
  // string.
  EXPECT_FALSE(f.recording.events[1].__isset.processName);
  EXPECT_FALSE(f.recording.events[2].__isset.processName);
  const std::vector<FileLevelEvent> stored = f.storedEvents();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].processName, "microsoft word");
}

TEST_F(FpeFleSenderTest, AFileRenamedToAnIgnorableNameBecomesIgnoredAndItsContentsAreKept) {
  FSFilePtr file = f.file(f.root(), "report.txt");
  // Staying in the same folder makes no difference: the new name is ignorable, so the rename is
  // reported with an empty new side.
  unit([&] { move(file, f.root(), "report.txt.tmp"); });
  ASSERT_EQ(f.recording.events.size(), 1u);
  EXPECT_EQ(f.recording.events[0].oldNode.vpath, "/report.txt");
  EXPECT_EQ(f.recording.events[0].newNode, NodeMetadata());
  EXPECT_TRUE(dirty(file));

  unit([&] { move(file, f.root(), "report.txt"); });
  ASSERT_EQ(f.recording.events.size(), 2u);
  EXPECT_EQ(f.recording.events[1].oldNode, NodeMetadata());
  EXPECT_EQ(f.recording.events[1].newNode.vpath, "/report.txt");
  EXPECT_EQ(queuedTypes(), (std::vector<FleOperationType>{FleOperationType::BecameIgnored,
                                                          FleOperationType::BecameNotIgnored}));
  // Both carry the parent the file left.
  EXPECT_EQ(queued[0].inodeId, f.root()->getInodeId());
  EXPECT_EQ(queued[1].inodeId, f.root()->getInodeId());
}

TEST_F(FpeFleSenderTest, TheDirtyMarkOfAFileBecomingIgnoredIsUndoneWithItsUnit) {
  FSFilePtr file = f.file(f.root(), "draft.txt");
  unit([&] { move(file, f.root(), "draft.tmp"); }, false);
  // The mark was set inside the unit, so ending without a commit takes it back with the queue and
  // the row.
  EXPECT_FALSE(dirty(file));
  EXPECT_TRUE(f.recording.events.empty());
  EXPECT_TRUE(storedIds().empty());
}

TEST_F(FpeFleSenderTest, AFileMoveNeedsAUnitOfWork) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  // Called without a scope on purpose; nothing may be stored for a move that cannot be rolled
  // back.
  EXPECT_THROW(move(file, f.root(), "b.txt"), NoTransactionInProgressException);
  EXPECT_TRUE(storedIds().empty());
}

TEST_F(FpeFleSenderTest, AFolderMovedIntoAFilteredFolderBecomesIgnoredBottomUpAndComesBackTopDown) {
  FSFolderPtr temporary = f.folder(f.root(), ".TemporaryItems");
  FSFolderPtr project = f.folder(f.root(), "Project");
  FSFilePtr f1 = f.file(project, "f1.txt");
  FSFilePtr f2 = f.file(project, "f2.txt");
  FSFolderPtr s = f.folder(project, "s");
  FSFilePtr g = f.file(s, "g.txt");
  FSFilePtr lock = f.file(project, "~$f1.docx");  // ignorable: never reported
  const auto id = [](const FSNodePtr& node) { return node->getInodeId().toIpc(); };

  unit([&] { move(project, temporary, "Project"); });
  // Children come before their folder: g, s, f2, f1, Project. Five events for six nodes, as the
  // ignorable file gets none.
  EXPECT_EQ(sentItems(), (Ids{id(g), id(s), id(f2), id(f1), id(project)}));
  EXPECT_EQ(queuedTypes(), std::vector<FleOperationType>(5, FleOperationType::BecameIgnored));
  for (const FileLevelEvent& event : f.recording.events) {
    EXPECT_EQ(event.newNode, NodeMetadata());
  }
  // Only the folder's own event names the parent it left.
  EXPECT_EQ(queued.back().inodeId, f.root()->getInodeId());
  // The first event is that of g.txt, which moved along with its folder and left no parent itself.
  EXPECT_FALSE(queued.front().inodeId);
  EXPECT_TRUE(dirty(f1) && dirty(f2) && dirty(g));
  // Already ignorable before the move, so it does not become ignored and needs no mark.
  EXPECT_FALSE(dirty(lock));
  EXPECT_EQ(storedIds(), (Ids{0, 1, 2, 3, 4}));

  f.recording.events.clear();
  queued.clear();
  unit([&] { move(project, f.root(), "Project"); });
  // The exact reverse of the way in, so each folder is reported before what it holds.
  EXPECT_EQ(sentItems(), (Ids{id(project), id(f1), id(f2), id(s), id(g)}));
  EXPECT_EQ(queuedTypes(), std::vector<FleOperationType>(5, FleOperationType::BecameNotIgnored));
  for (const FileLevelEvent& event : f.recording.events) {
    EXPECT_EQ(event.oldNode, NodeMetadata());
  }
  EXPECT_EQ(f.recording.events[0].newNode.vpath, "/Project");
  // A descendant's event carries its path under the folder's new place.
  EXPECT_EQ(f.recording.events[4].newNode.vpath, "/Project/s/g.txt");
  EXPECT_EQ(queued.front().inodeId, temporary->getInodeId());
}

TEST_F(FpeFleSenderTest, AMoveBetweenReportedPlacesIsOneEventAndBetweenIgnoredPlacesNone) {
  FSFolderPtr project = f.folder(f.root(), "Project");
  f.file(project, "inside.txt");
  FSFolderPtr archive = f.folder(f.root(), "Archive");
  FSFilePtr scratch = f.file(f.root(), "a.tmp");
  FSFilePtr package = f.file(f.root(), "Deck.key");
  package->setIsPackageNode(true);
  unit([&] {
    // inside.txt gets no event: Project is reported under both paths, so a single Move covers it.
    move(project, archive, "Project");
    move(scratch, f.root(), "b.tmp");
    move(package, archive, "Deck.key");
  });
  EXPECT_EQ(sentItems(), (Ids{project->getInodeId().toIpc(), package->getInodeId().toIpc()}));
  EXPECT_EQ(queuedTypes(), (std::vector<FleOperationType>{FleOperationType::Move, FleOperationType::Move}));
  EXPECT_EQ(f.recording.events[0].oldNode.vpath, "/Project");
  EXPECT_EQ(f.recording.events[0].newNode.vpath, "/Archive/Project");
  // Ignorable before and after, so it did not become ignored and no mark is set.
  EXPECT_FALSE(dirty(scratch));
}

TEST_F(FpeFleSenderTest, ARenameHidesUncachedContentsOnlyWhenAReportedFileWithMissingBytesBecomesIgnored) {
  FSFilePtr missing = f.emptyFile(f.root(), "missing.txt", 10);
  FSFilePtr complete = f.file(f.root(), "complete.txt");
  FSFolderPtr withMissing = f.folder(f.root(), "WithMissing");
  f.emptyFile(f.folder(withMissing, "deep"), "~$lock.docx", 5);  // descendants are not name-tested
  FSFolderPtr allHere = f.folder(f.root(), "AllHere");
  f.file(allHere, "here.txt");
  struct Case {
    FSNodePtr node;
    const char* from;
    const char* to;
    bool expected;
  };
  // The paths are passed as text and the tree is not changed, so a case may use paths the node
  // does not have, such as /a.tmp to /b.tmp, where the file was ignorable already. A true result
  // needs all three: a reported old path, an ignorable or filtered new path, and missing bytes.
  const std::vector<Case> cases = {
      {missing, "/missing.txt", "/missing.tmp", true},
      {missing, "/missing.txt", "/.TemporaryItems/missing.txt", true},
      {missing, "/missing.txt", "/renamed.txt", false},
      {missing, "/a.tmp", "/b.tmp", false},
      {complete, "/complete.txt", "/complete.tmp", false},
      {withMissing, "/WithMissing", "/.TemporaryItems/WithMissing", true},
      {withMissing, "/.TemporaryItems/WithMissing", "/WithMissing", false},
      {allHere, "/AllHere", "/.TemporaryItems/AllHere", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.sender.involvesNonCachedFileBecomingIgnorable(*c.node, c.from, c.to), c.expected)
        << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace kiv
