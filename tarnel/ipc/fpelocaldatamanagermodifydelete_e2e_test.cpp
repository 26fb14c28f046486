// Edits, refused renames and deletions of the File Provider extension, end to end: the local data
// manager applies them over a real tarnelfs.db, cache and tree; the events and notices reach the
// stand-in sync application and the completions the stand-in extension (real processes) through
// the real senders.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanageritemtestsupport.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/ipc/syncpeertestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;

// HOME and the application-group container (the sockets of both channels) and the real senders,
// made before the manager that uses them.
struct Channels {
  test::LogCapture log;
  test::ExtensionContainer container;
  // Built before both senders, which are given a reference to it, and destroyed after them, since
  // members go in the reverse order of their declaration.
  ExitSignal exitSignal;
  IpcSenderImpl ipcSender{exitSignal};
  std::shared_ptr<FpeSenderImpl> fpeSender = std::make_shared<FpeSenderImpl>(exitSignal);
};

class ItemModifiedDeletedTest : public ::testing::Test,
                                protected Channels,
                                protected test::FpeLocalDataManagerFixture,
                                protected test::StandInPeers {
 protected:
  ItemModifiedDeletedTest() : FpeLocalDataManagerFixture(&ipcSender, fpeSender) {}

  void SetUp() override {
    // A fatal failure inside startPeers would only leave startPeers itself; the macro makes SetUp
    // stop too, so no IPC manager is started without its peers.
    ASSERT_NO_FATAL_FAILURE(startPeers(container, *fpeSender));
    ipcManager = test::startIdleEngineIpc(ipcSender, exitSignal, f.engineMutex);
  }
  void TearDown() override {
    // The engine's side of the channels goes first, while both peers still exist; the peers
    // follow.
    ipcManager.reset();
    extension.reset();
    syncPeer.reset();
  }

  // The tests assert the size of the result before they index it, because fewer calls than asked
  // for must end the test and not read past the vector.
  std::vector<json> received(const std::string& method, std::size_t count) {
    return test::receivedCalls(*syncPeer, method, count);
  }
  // Asked after the expected calls have been taken, to show that the manager sent no further call
  // of this method.
  bool anotherCall(const std::string& method) {
    return test::anotherCallArrived(*syncPeer, ipcSender, method);
  }
  // The integer form in which the inode ids appear in the recorded JSON, so the two compare
  // directly.
  static std::int64_t id(const FSNodePtr& node) { return node->getInodeId().toIpc(); }

  std::unique_ptr<EngineIpcManager> ipcManager;
};

TEST_F(ItemModifiedDeletedTest, AnEditThatCrossedARemoteEditReachesTheSyncApplicationAsACreatedConflictCopy) {
  const FSFilePtr file = this->file(root(), "Report.txt", "remote");
  // This mark makes the two edits cross: the file's present content came from the remote side when
  // the local edit arrives.
  file->setIsLastContentChangeRemote(true);
  FpeNodeMetadata metadata = request(*file);
  // The raised version, the size and the path together announce new content; 5 is the length of
  // "local".
  metadata.__set_contentVersion(metadata.contentVersion + 1);
  metadata.__set_size(5);
  metadata.__set_contentPath(content("edit-report", "local").string());

  manager->itemModified(metadata);

  const std::vector<json> notices = received("sendConflictFsChangeNotification", 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["notification"]["oldName"], "Report.txt");
  EXPECT_EQ(notices[0]["notification"]["newName"], "Report (S).txt");
  EXPECT_EQ(notices[0]["notification"]["resolution"], "COPY");
  const std::vector<json> events = received("newEvent", 1);
  ASSERT_EQ(events.size(), 1u);
  const FSNodePtr copy = nodeAt("/Report (S).txt");
  ASSERT_NE(copy, nullptr);
  // Inode id 0 on the old side means that there was no node before, so the event is a creation.
  EXPECT_EQ(events[0]["event"]["oldNode"]["inodeId"], 0);
  EXPECT_EQ(events[0]["event"]["newNode"]["inodeId"], id(copy));
  EXPECT_EQ(events[0]["event"]["newNode"]["vpath"], "/Report (S).txt");
  // The original brings no event of its own: the copy's creation is the only one.
  EXPECT_FALSE(anotherCall("newEvent"));
  // The original keeps the remote bytes and the local ones go to the copy, so neither edit is
  // lost.
  EXPECT_EQ(dataOf(*file), "remote");
  EXPECT_EQ(dataOf(static_cast<const MacFSFile&>(*copy)), "local");
}

TEST_F(ItemModifiedDeletedTest, ARefusedRenameIsToldToTheSyncApplicationAndCompletedWithTheOldName) {
  const FSFilePtr file = this->file(root(), "plan.gdoc");
  FpeNodeMetadata metadata = request(*file);
  metadata.__set_name("plan.docx");
  metadata.__set_oldName("plan.gdoc");

  manager->itemModified(metadata);

  const std::vector<json> blocked = received("notifyRenameBlocked", 1);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["reason"], "GSUITE_RENAME_FORBIDDEN");
  EXPECT_EQ(blocked[0]["filename"], "plan.gdoc");
  // The call may be missing, so it is checked before it is dereferenced; the transcript then shows
  // what the extension did receive.
  const auto completed = extension->nextCall();
  ASSERT_TRUE(completed) << extension->transcript();
  EXPECT_EQ((*completed)["method"], "reportOperationCompleted");
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"], id(file));
  // The completion carries the name from before the request, "plan.gdoc" and not "plan.docx",
  // which gives the extension the name that still holds.
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["name"], "plan.gdoc");
  EXPECT_EQ((*completed)["args"]["shouldFetchContent"], false);
  EXPECT_FALSE(anotherCall("newEvent"));
}

TEST_F(ItemModifiedDeletedTest, ARecursiveDeletionSendsTheDeletionsDeepestFirst) {
  // Four nodes make four events: /Top, /Top/a.txt, /Top/Sub and /Top/Sub/b.txt.
  const FSFolderPtr top = folder(root(), "Top");
  const FSFilePtr a = file(top, "a.txt");
  const FSFolderPtr sub = folder(top, "Sub");
  const FSFilePtr b = file(sub, "b.txt");

  ASSERT_TRUE(manager->itemDeleted(top->getInodeId(), true).has_value());

  const std::vector<json> events = received("newEvent", 4);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::int64_t> order;
  for (const json& event : events) {
    // The reverse of a creation: id 0 on the new side marks the node as deleted.
    EXPECT_EQ(event["event"]["newNode"]["inodeId"], 0);
    order.push_back(event["event"]["oldNode"]["inodeId"].get<std::int64_t>());
  }
  // Only the ends are checked: b.txt is the single node at the third level and Top the single one
  // at the first. The file a.txt and Sub share the second level, so either may come before the
  // other.
  EXPECT_EQ(order[0], id(b));
  EXPECT_EQ(order[3], id(top));
  EXPECT_EQ(events[3]["event"]["oldNode"]["vpath"], "/Top");
  EXPECT_FALSE(anotherCall("newEvent"));
}

}  // namespace
}  // namespace kiv
