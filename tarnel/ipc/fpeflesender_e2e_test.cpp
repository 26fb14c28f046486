// File-level events end to end: units of work change the tree through its change records and
// the data modification handler, the engine's event sender stores and queues the events, and
// the stand-in sync application (a real process) receives newEvent through the real sender
// only once the unit commits.
#include <gtest/gtest.h>

#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/fpe/cache/cachereplacewithcontentfiletx.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/syncpeertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using nlohmann::json;

class FileLevelEventTest : public test::SyncPeerTest<test::FleFixture> {
 protected:
  // A node added inside the caller's unit, reported as the local data manager reports it.
  FSFolderPtr addFolder(const FSFolderPtr& parent, const std::string& name) {
    FSFolderPtr folder = TransactionsOnThread::add<FileTreeManagerAddTx>(*f.tree).addFolder(parent, name, {});
    handler.handleNodeAdded(folder, true, std::string("Finder"));
    return folder;
  }
  FSFilePtr addFile(const FSFolderPtr& parent, const std::string& name, const std::string& contents) {
    FSFilePtr file = TransactionsOnThread::add<FileTreeManagerAddTx>(*f.tree).addFile(parent, name, {});
    const boost::filesystem::path content = f.temporaryDirectory() / ("new-" + name);
    test::writeFile(content, contents);
    f.cache->createCacheFile(*file, content, contents.size(), false);
    handler.handleNodeAdded(file, true, std::string("TextEdit"));
    return file;
  }
  // Moves the node inside the caller's unit and reports the move.
  void move(const FSNodePtr& node, const FSFolderPtr& to, const std::string& name) {
    const NodeMetadata before = f.factory.getNodeMetadataAtLastConsistentState(*node);
    TransactionsOnThread::add<FileTreeManagerRenameTx>(*f.tree).rename(node, to, name);
    handler.handleNodeRenamedOrMoved(
        BaseDataModificationHandler::FleSendingModificationEvent(node, &before, std::string("Finder"), true),
        boost::none, false);
  }

  std::vector<std::int64_t> storedIds() {
    std::vector<std::int64_t> ids;
    for (const FileLevelEvent& event : f.storedEvents()) {
      ids.push_back(event.eventId);
    }
    return ids;
  }
  FpeDataModificationHandler handler{*f.database, *f.cache,   *f.tree,       f.factory, f.sender,
                                     ipcSender,   exitSignal, f.engineMutex, f.clock,   "instance"};
};

// What the wire carries for the side of an event that does not exist.
const json kEmptySide = {
    {"name", ""},       {"vpath", ""}, {"type", "FILE"},          {"inodeId", 0},
    {"parentId", 0},    {"size", 0},   {"createdAtTimestamp", 0}, {"modifiedAtTimestamp", 0},
    {"isLocked", false}};

TEST_F(FileLevelEventTest, AnAddedFileIsReportedOnlyAfterCommitAndARolledBackIdIsNeverReused) {
  FSFolderPtr docs;
  FSFilePtr plan;
  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    docs = addFolder(f.root(), "Docs");
    plan = addFile(docs, "plan.txt", "0123456789");
    EXPECT_FALSE(anotherEventArrived());
    transactions.commit();
  }
  const std::vector<json> created = received(2);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["eventId"], 0);
  EXPECT_EQ(created[0]["newNode"]["vpath"], "/Docs");
  EXPECT_EQ(created[0]["newNode"]["type"], "FOLDER");
  EXPECT_EQ(created[1]["eventId"], 1);
  EXPECT_EQ(created[1]["processName"], "textedit");
  EXPECT_EQ(created[1]["oldNode"], kEmptySide);
  const json& newSide = created[1]["newNode"];
  EXPECT_TRUE(thriftjson::hasFields(newSide, {{"name", "plan.txt"},
                                              {"vpath", "/Docs/plan.txt"},
                                              {"type", "FILE"},
                                              {"inodeId", id(plan)},
                                              {"parentId", id(docs)},
                                              {"size", 10},
                                              {"ancestorIds", {id(docs)}}}))
      << newSide.dump();
  EXPECT_EQ(f.sizeSeenBySync(*plan), 10u);

  // A unit that does not commit sends nothing, stores nothing and leaves nothing queued.
  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    addFolder(f.root(), "Drafts");
  }
  EXPECT_FALSE(anotherEventArrived());
  EXPECT_EQ(storedIds(), (std::vector<std::int64_t>{0, 1}));

  // The contents change: the old side carries the size the sync application last saw, the new
  // side the current one, under the id after the rolled-back one.
  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    const NodeMetadata before = f.factory.getNodeMetadataAtLastConsistentState(*plan);
    const boost::filesystem::path content = f.temporaryDirectory() / "edited";
    test::writeFile(content, "0123456789abcdefghijklmn");
    TransactionsOnThread::add<CacheReplaceWithContentFileTx>(*f.cache).replaceWithContentFile(*plan, content,
                                                                                              24, f.lock);
    handler.handleNodeUpdated(BaseDataModificationHandler::FleSendingModificationEvent(
        plan, &before, std::string("TextEdit"), false));
    transactions.commit();
  }
  const std::vector<json> edited = received(1);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0]["eventId"], 3);
  EXPECT_EQ(edited[0]["oldNode"]["size"], 10);
  EXPECT_EQ(edited[0]["newNode"]["size"], 24);
  EXPECT_EQ(edited[0]["newNode"]["vpath"], "/Docs/plan.txt");
  EXPECT_EQ(storedIds(), (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(f.sizeSeenBySync(*plan), 24u);
}

TEST_F(FileLevelEventTest, AFolderMovedIntoAFilteredFolderBecomesIgnoredBottomUpAndComesBackTopDown) {
  FSFolderPtr temporary;
  FSFolderPtr project;
  FSNodePtr f1;
  FSNodePtr f2;
  FSFolderPtr s;
  FSNodePtr g;
  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    temporary = addFolder(f.root(), ".TemporaryItems");
    project = addFolder(f.root(), "Project");
    f1 = addFile(project, "f1.txt", "one");
    f2 = addFile(project, "f2.txt", "two");
    s = addFolder(project, "s");
    g = addFile(s, "g.txt", "gee");
    addFile(project, "~$f1.docx", "lock");  // an ignorable name: never reported
    transactions.commit();
  }
  ASSERT_EQ(received(5).size(), 5u);  // the creations; the filtered folder itself is not reported
  EXPECT_FALSE(anotherEventArrived());

  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    move(project, temporary, "Project");
    transactions.commit();
  }
  std::vector<json> events = received(5);
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::int64_t> hiddenOrder = {id(g), id(s), id(f2), id(f1), id(project)};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["oldNode"]["inodeId"], hiddenOrder[i]) << i;
    EXPECT_EQ(events[i]["newNode"], kEmptySide) << i;
  }
  // The folder's own event names the place it left; its descendants are described as they are.
  EXPECT_EQ(events[4]["oldNode"]["vpath"], "/Project");
  EXPECT_EQ(events[0]["oldNode"]["vpath"], "/.TemporaryItems/Project/s/g.txt");
  // Only the folder's own event carries the process that moved it.
  EXPECT_FALSE(events[0].contains("processName"));
  EXPECT_EQ(events[4]["processName"], "finder");
  EXPECT_EQ(f.logCount("Serializing and queuing FLE Type: BecameIgnored"), 5);
  EXPECT_FALSE(anotherEventArrived());

  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    move(project, f.root(), "Project");
    transactions.commit();
  }
  events = received(5);
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::int64_t> shownOrder = {id(project), id(f1), id(f2), id(s), id(g)};
  const std::vector<std::string> shownPaths = {"/Project", "/Project/f1.txt", "/Project/f2.txt", "/Project/s",
                                               "/Project/s/g.txt"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["newNode"]["inodeId"], shownOrder[i]) << i;
    EXPECT_EQ(events[i]["newNode"]["vpath"], shownPaths[i]) << i;
    EXPECT_EQ(events[i]["oldNode"], kEmptySide) << i;
  }
  EXPECT_EQ(f.logCount("Serializing and queuing FLE Type: BecameNotIgnored"), 5);
  EXPECT_FALSE(anotherEventArrived());
  // Every event is stored until the sync application acknowledges it.
  EXPECT_EQ(storedIds().size(), 15u);
}

}  // namespace
}  // namespace kiv
