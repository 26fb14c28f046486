// The sync application's receiver end to end: the stand-in sync application (a real process)
// calls the File Provider receiver through EngineIpcManager and gets the engine's calls back
// through the real sender and download scheduler; the stand-in extension (a real process) talks
// to the extension's receiver through FpeIpcManager and the real extension sender; enumerator
// signals and evictions go to a File Provider daemon of the test's own; state lives in a real
// tarnelfs.db.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivere2etestsupport.h"

namespace kiv {
namespace {

using nlohmann::json;
namespace fpctl = platform::fileprovider::control;

// 24 characters, split by the download test into "The quick br" at offset 0 and "own fox jump" at
// offset 12.
const std::string kReceiverContents = "The quick brown fox jump";  // two chunks of 12 bytes

class FpeEngineIpcReceiverE2ETest : public test::FpeEngineIpcReceiverE2EFixture {};

// The start-up wait is a future fulfilled by the first engineReady. A boost::promise accepts one
// value and throws on a second, so a repeated announcement must be absorbed without harming the
// connection or triggering the engine's exit.
TEST_F(FpeEngineIpcReceiverE2ETest, EngineReadyReleasesTheStartUpWaitOnceAndTheStatusCallsChangeNothing) {
  EXPECT_FALSE(appInfo.is_ready());
  syncSend("engineReady", {{"appInfo", {{"userName", "u"}}}});
  // engineReady is sent without waiting for a reply, so the test has to wait for its effect, with
  // a generous limit for slow machines.
  ASSERT_EQ(appInfo.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
  EXPECT_EQ(appInfo.get().userName, "u");

  // The second announcement finds the wait released; the connection stays and serves the next
  // calls, and the status calls are dropped.
  syncSend("engineReady", {{"appInfo", {{"userName", "other"}}}});
  syncSend("syncingStatus", {{"syncingStatus", "SYNCED"}});
  syncSend("problemStatus", {{"problemStatus", "PROBLEM"}});
  // A two-way call proves that the connection still answers after the repeated announcement, and
  // its reply means the log line counted next has been written.
  EXPECT_EQ(errorOf(syncCall("onlineStatus", {{"onlineStatus", "ONLINE"}})), "");
  EXPECT_EQ(logs.count("online status: ONLINE"), 1);
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

// Follows three downloads from the extension's request to its final answer: one that succeeds, one
// refused for permissions and one that fails because the application is offline. Only the
// permission refusal may evict the item.
TEST_F(FpeEngineIpcReceiverE2ETest, AnOpenedFileIsDownloadedThroughTheSyncApplicationOrItsErrorReported) {
  // Delivered in a two-way and a one-way chunk.
  const FSFilePtr file = emptyFile("report.txt", kReceiverContents.size());
  // The returned request id ties the later chunks and reports to this download.
  const std::int64_t request = openFile(file);
  EXPECT_EQ(errorOf(syncCall("reportDownloadStarting", {{"requestId", request}})), "");
  sendChunk(request, kReceiverContents.substr(0, 12), 0);
  // The last argument selects one-way delivery. Such a chunk has no reply, so its outcome comes
  // back as a separate reportSendFileDataAsyncStatus call, which is awaited before the download is
  // reported complete.
  sendChunk(request, kReceiverContents.substr(12), 12, true);
  const auto status = syncReceived("reportSendFileDataAsyncStatus");
  ASSERT_TRUE(status) << syncPeer->transcript();
  EXPECT_EQ((*status)["args"]["requestId"], request);
  EXPECT_EQ((*status)["args"]["status"]["statusCode"], "CHUNK_ACK") << status->dump();
  EXPECT_EQ(errorOf(syncCall("reportDownloadComplete", {{"requestId", request}, {"checksum", ""}})), "");

  const std::vector<json> calls = callsUntilFetchAnswered();
  ASSERT_EQ(test::ExtensionStandIn::methodsOf(calls),
            (std::vector<std::string>{"reportFetchItemContentsProgress", "reportFetchItemContentsProgress",
                                      "reportFetchItemContentsComplete"}))
      << extension->transcript();
  // Progress is cumulative, not per chunk: 12 after the first chunk, then 12 + 12 = 24, the full
  // size.
  EXPECT_EQ(calls[0]["args"]["bytesCompleted"], 12);
  EXPECT_EQ(calls[1]["args"]["bytesCompleted"], kReceiverContents.size());
  // The extension is handed a path instead of the bytes, so the test reads that file to check what
  // was assembled.
  const std::string sysPath = calls[2]["args"]["sysPath"].get<std::string>();
  EXPECT_EQ(test::readFile(std::filesystem::path(sysPath)), kReceiverContents);

  // Refused for permissions: mapped for the extension and the materialized item evicted.
  const FSFilePtr secret = emptyFile("secret.txt", kReceiverContents.size());
  // Sent before the file is opened, so that the engine already counts it as materialized when the
  // refusal arrives.
  extensionSend(
      "updateMaterializedSet",
      {{"addedItemIds", {id(secret)}}, {"deletedItemIds", json::array()}, {"enumeratedFromScratch", true}});
  const std::int64_t refused = openFile(secret);
  EXPECT_EQ(errorOf(syncCall(
                "reportDownloadError",
                {{"downloadError",
                  {{"requestId", refused}, {"reason", "PERMISSION"}, {"shouldRemoveRequestId", true}}}})),
            "");
  std::vector<json> answer = callsUntilFetchAnswered();
  ASSERT_FALSE(answer.empty());
  // The last collected call is the one that answers the fetch; calls before it, such as progress,
  // do not matter here.
  EXPECT_EQ(answer.back()["method"], "reportFetchItemContentsError");
  // The reason is translated on the way: PERMISSION from the sync application becomes
  // PERMISSION_DENIED for the extension, while OFFLINE below keeps its name.
  EXPECT_EQ(answer.back()["args"]["errorCode"], "PERMISSION_DENIED") << answer.back().dump();
  EXPECT_TRUE(evicted(id(secret)));

  // Any other download error reaches the extension.
  const FSFilePtr offline = emptyFile("offline.txt", kReceiverContents.size());
  const std::int64_t failed = openFile(offline);
  EXPECT_EQ(
      errorOf(syncCall("reportDownloadError",
                       {{"downloadError",
                         {{"requestId", failed}, {"reason", "OFFLINE"}, {"shouldRemoveRequestId", true}}}})),
      "");
  answer = callsUntilFetchAnswered();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back()["args"]["inodeId"], id(offline));
  EXPECT_EQ(answer.back()["args"]["errorCode"], "OFFLINE") << answer.back().dump();
  EXPECT_FALSE(evicted(id(offline)));
}

// Takes one file through create, modify and delete as the extension would. The engine applies each
// change at once, sends the sync application an event, and confirms a create or modify to the
// extension after that event is reported as completed.
TEST_F(FpeEngineIpcReceiverE2ETest,
       TheExtensionsChangesAreConfirmedOnceTheSyncApplicationProcessedTheirEvents) {
  // The extension passes contents as a path to a file in its temporary directory, not inline, so
  // each change first needs a file there.
  const auto contentAt = [this](const std::string& name, const std::string& contents) {
    const boost::filesystem::path path = temporaryDirectory() / name;
    test::writeFile(path, contents);
    return path.string();
  };
  // Inode 0 stands for an item the engine does not know yet; the real inode comes back as the
  // call's result. The size matches the 11 bytes of "hello world".
  json item{{"inodeId", 0},
            {"systemId", "sys-new"},
            {"type", "FILE"},
            {"name", "new.txt"},
            {"parentId", 2},
            {"createdAtTimestamp", 1000},
            {"modifiedAtTimestamp", 2000},
            {"size", 11},
            {"contentPath", contentAt("created", "hello world")}};
  const json created = extensionCall("itemCreated", {{"fpeNodeMetadata", item}});
  ASSERT_TRUE(created["result"].contains("success")) << created.dump();
  const std::int64_t inode = created["result"]["success"].get<std::int64_t>();
  EXPECT_EQ(cachedContents(inode), "hello world");

  // Each change's event reaches the sync application; its completion report confirms the
  // change to the extension.
  const auto confirm = [&](const char* what) -> std::optional<json> {
    SCOPED_TRACE(what);
    const auto event = syncReceived("newEvent");
    // A fatal ASSERT returns without a value, which this lambda cannot do. It therefore records
    // the failure, returns nullopt and leaves the ASSERT to the caller.
    EXPECT_TRUE(event) << syncPeer->transcript();
    if (!event) {
      return std::nullopt;
    }
    // The completion report must name the id of the event just received, as that is how the engine
    // finds the change to confirm.
    syncSend("reportFileLevelEventsCompleted", {{"fles", {(*event)["args"]["event"]["eventId"]}}});
    return (*event)["args"]["event"];
  };
  const auto createEvent = confirm("create");
  ASSERT_TRUE(createEvent);
  EXPECT_EQ((*createEvent)["newNode"]["inodeId"], inode) << createEvent->dump();
  // Inode 0 in oldNode means there was no item before. The default of -1 makes a missing field
  // fail instead of passing as 0; the delete check below does the same with newNode.
  EXPECT_EQ((*createEvent)["oldNode"].value("inodeId", std::int64_t{-1}), 0) << createEvent->dump();
  auto completed = extensionReceived("reportOperationCompleted");
  ASSERT_TRUE(completed) << extension->transcript();
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"], inode);
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["name"], "new.txt");

  // The item is reused with the inode the engine assigned, which makes this a change to the
  // existing file. "hello again!" is 12 bytes, hence the new size.
  item["inodeId"] = inode;
  item["size"] = 12;
  item["modifiedAtTimestamp"] = 3000;
  item["contentPath"] = contentAt("modified", "hello again!");
  extensionCall("itemModified", {{"fpeNodeMetadata", item}});
  EXPECT_EQ(cachedContents(inode), "hello again!");
  const auto modifyEvent = confirm("modify");
  ASSERT_TRUE(modifyEvent);
  EXPECT_EQ((*modifyEvent)["oldNode"]["inodeId"], inode) << modifyEvent->dump();
  EXPECT_EQ((*modifyEvent)["newNode"]["size"], 12) << modifyEvent->dump();
  completed = extensionReceived("reportOperationCompleted");
  ASSERT_TRUE(completed) << extension->transcript();
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"], inode);

  extensionCall("itemDeleted", {{"inodeId", inode}, {"isRecursive", false}});
  // The item leaves the tree and the database with the call itself, before the sync application
  // has confirmed the delete event.
  EXPECT_FALSE(inTree(inode));
  EXPECT_EQ(column("count(*)", inode), "0");
  const auto deleteEvent = confirm("delete");
  ASSERT_TRUE(deleteEvent);
  EXPECT_EQ((*deleteEvent)["oldNode"]["inodeId"], inode) << deleteEvent->dump();
  EXPECT_EQ((*deleteEvent)["newNode"].value("inodeId", std::int64_t{-1}), 0) << deleteEvent->dump();
  // The extension's own delete needs no answer; the report finishes the item's events.
  drainSync();
  // Taken after draining, because the engine needs this mutex to process the completion report;
  // holding it earlier could block the very work being waited for.
  CheckableMutexLock lock(engineMutex);
  // Entries may already be gone, which passes too; those that remain must be both processed and
  // done.
  for (const auto& entry : database->getItemChangeFleMappings(InodeId(inode))) {
    EXPECT_TRUE(entry.fleProcessedInEngine && entry.processingDone) << entry.fleEventId;
  }
}

// Plays the sync application making changes on behalf of the server: create, edit and delete with
// a signal for the parent folder each time, then an edit that has to wait for its content, and
// finally a staged copy. The steps build on each other through the same folder and files.
TEST_F(FpeEngineIpcReceiverE2ETest, RemoteChangesChangeTheTreeAndSignalTheSystemAndWaitForBackgroundContent) {
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  // Forgets the signals recorded during setup, so that the wait below can be satisfied only by the
  // creation. The same is done before the edit and the delete.
  fpctl::clearRecordedCalls();

  // Creation on a reserved inode.
  const std::int64_t reserved = numberOf(
      successOf(syncCall("resolveOrReserveInodeForKivId", {{"kivId", "kiv-1"}, {"itemType", "FILE"}})));
  json remote = metadata("remote.txt", id(docs), 5);
  // The shared kivId is what links the new item to its reservation, so the creation must return
  // the reserved inode.
  remote["kivId"] = "kiv-1";
  // Not before the sync application's engineReady.
  EXPECT_EQ(errorOf(syncCall("createItem", {{"nodeMetadata", remote}, {"parentInodeId", id(docs)}})),
            "ITEM_NOT_READY");
  syncSend("engineReady", {{"appInfo", {{"userName", "u"}}}});
  const json created =
      successOf(syncCall("createItem", {{"nodeMetadata", remote}, {"parentInodeId", id(docs)}}));
  EXPECT_EQ(created.value("inodeId", std::int64_t{0}), reserved) << created.dump();
  EXPECT_EQ(column("name", reserved), "remote.txt");
  EXPECT_EQ(column("parentInodeId", reserved), std::to_string(id(docs)));
  syncSend("createItemCommitted", {{"itemInodeId", reserved}});
  drainSync();
  {
    // The commit report is one-way and has been drained by now. The inner scope gives the mutex
    // back before the next calls, which need it in the engine.
    CheckableMutexLock lock(engineMutex);
    EXPECT_FALSE(database->getReservedInodeForKivId("kiv-1", ItemType::FILE));
  }
  // Signals reach the daemon asynchronously, so the test polls instead of checking once.
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));

  // Edit and delete.
  fpctl::clearRecordedCalls();
  remote["inodeId"] = reserved;
  remote["size"] = 7;
  remote["modifiedAtTimestamp"] = 5000;
  // Remembered so that the edit can be checked for having changed the stored time, without
  // depending on its stored form.
  const std::string modifiedBefore = column("modifiedAtTimestamp", reserved);
  const json edited = successOf(syncCall("editItem", {{"itemInodeId", reserved}, {"nodeMetadata", remote}}));
  EXPECT_EQ(edited.value("size", std::int64_t{0}), 7) << edited.dump();
  EXPECT_NE(column("modifiedAtTimestamp", reserved), modifiedBefore);
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));
  fpctl::clearRecordedCalls();
  EXPECT_EQ(errorOf(syncCall("deleteItem", {{"itemInodeId", reserved}})), "");
  EXPECT_FALSE(inTree(reserved));
  EXPECT_EQ(column("count(*)", reserved), "0");
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));

  // A file that takes its remote updates in the background.
  const FSFilePtr file = completeFile("offline.txt", "old content", docs);
  {
    CheckableMutexLock lock(engineMutex);
    // The node is shared with the engine's threads, so the flag is set under the engine-wide
    // mutex.
    file->setBackgroundDownloadRequired(true);
  }
  // Size 9 and checksum "sum-9" describe the content delivered below: "new bytes" is 9 bytes long,
  // and the completion report repeats the checksum.
  json update = metadata("offline.txt", id(docs), 9, 6000);
  update["inodeId"] = id(file);
  update["checksum"] = "sum-9";
  // The same edit is sent three times. The first is answered DOWNLOAD_REQUIRED and starts the
  // download, the second ITEM_NOT_READY while it runs, and the third succeeds once the content is
  // complete.
  const json editArgs{{"itemInodeId", id(file)}, {"nodeMetadata", update}};
  EXPECT_EQ(errorOf(syncCall("editItem", editArgs)), "DOWNLOAD_REQUIRED");
  const auto request = syncReceived("requestFileDownload");
  ASSERT_TRUE(request) << syncPeer->transcript();
  EXPECT_EQ((*request)["args"]["itemInodeId"], id(file));
  EXPECT_EQ((*request)["args"]["downloadReason"], "MFO_UPDATE") << request->dump();
  EXPECT_EQ(errorOf(syncCall("editItem", editArgs)), "ITEM_NOT_READY");
  const std::int64_t requestId = (*request)["args"]["requestId"].get<std::int64_t>();
  sendChunk(requestId, "new bytes", 0);
  // The arriving bytes must not touch the cached file: until the download is complete, readers
  // keep seeing the old content.
  EXPECT_EQ(cachedContents(id(file)), "old content");
  EXPECT_EQ(errorOf(syncCall("reportDownloadComplete", {{"requestId", requestId}, {"checksum", "sum-9"}})),
            "");
  successOf(syncCall("editItem", editArgs));
  EXPECT_EQ(cachedContents(id(file)), "new bytes");

  // None of the remote changes came back as a file-level event.
  EXPECT_EQ(ipcSender.getSyncPid(), syncPeer->pid());
  EXPECT_TRUE(syncPeer->waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  EXPECT_FALSE(
      syncPeer->waitForFields({{"event", "in"}, {"method", "newEvent"}}, std::chrono::milliseconds(0)))
      << syncPeer->transcript();

  // A copy for an upload is staged in the extension's temporary directory.
  const json copy = successOf(
      syncCall("copyFileToTempStorage",
               {{"fileInodeId", id(file)}, {"fallbackDestSysPath", (dir.path() / "fallback").string()}}));
  const boost::filesystem::path staged = copy.value("destSysPath", "");
  // The extension has supplied a temporary directory, so the copy must land there and not at the
  // fallback path passed in the call.
  EXPECT_EQ(staged.parent_path(), temporaryDirectory() / UPLOAD_STAGING_DIR_NAME) << copy.dump();
  EXPECT_EQ(test::readFile(std::filesystem::path(staged.string())), "new bytes");
  EXPECT_EQ(copy["metadata"]["inodeId"], id(file)) << copy.dump();
}

// The engine sits between the two applications: claims and releases travel from the sync
// application to the extension, and results travel back. The last part covers a release that the
// engine starts itself.
TEST_F(FpeEngineIpcReceiverE2ETest, KnownFolderClaimsAndReleasesGoBetweenTheTwoApplications) {
  const FSFolderPtr parent = receiverParts->addFolder("Home");
  // The child matters later: it keeps the parent from being empty when the delete arrives.
  receiverParts->addFolder("Desktop-mac", parent);

  syncSend("claimKnownFolders", {{"parentFolderInodeId", id(parent)}});
  auto claim = extensionReceived("claimKnownFolders");
  ASSERT_TRUE(claim) << extension->transcript();
  EXPECT_EQ((*claim)["args"]["parentFolderInodeId"], id(parent));
  extensionSend("knownFolderRedirectionResult",
                {{"resultCode", "SUCCESS"}, {"preservedContentPath", "/kept"}});
  auto result = syncReceived("knownFolderRedirectionResult");
  ASSERT_TRUE(result) << syncPeer->transcript();
  EXPECT_EQ((*result)["args"]["resultCode"], "SUCCESS");
  EXPECT_EQ((*result)["args"]["preservedContentPath"], "/kept");

  syncSend("releaseKnownFolders");
  EXPECT_TRUE(extensionReceived("releaseKnownFolders")) << extension->transcript();

  // The claimed parent deleted on the server: it stays detached for its child, and the engine
  // releases the claim by itself.
  syncSend("claimKnownFolders", {{"parentFolderInodeId", id(parent)}});
  ASSERT_TRUE(extensionReceived("claimKnownFolders")) << extension->transcript();
  // NOT_EMPTY comes from the child folder. The refused delete still counts as losing the parent,
  // so the release must start despite the error.
  EXPECT_EQ(errorOf(syncCall("deleteItem", {{"itemInodeId", id(parent)}})), "NOT_EMPTY");
  const auto releasing = syncReceived("knownFolderRedirectionParentEvent");
  ASSERT_TRUE(releasing) << syncPeer->transcript();
  EXPECT_EQ((*releasing)["args"]["event"], "REMOTE_DELETE_RELEASING");
  EXPECT_TRUE(extensionReceived("releaseKnownFolders")) << extension->transcript();
  // The extension's result completes the release: REMOTE_DELETE_RELEASING was reported when it
  // began, and REMOTE_DELETE_RELEASED follows after this answer.
  extensionSend("knownFolderRedirectionResult", {{"resultCode", "SUCCESS"}, {"preservedContentPath", ""}});
  const auto released = syncReceived("knownFolderRedirectionParentEvent");
  ASSERT_TRUE(released) << syncPeer->transcript();
  EXPECT_EQ((*released)["args"]["event"], "REMOTE_DELETE_RELEASED");
}

}  // namespace
}  // namespace kiv
