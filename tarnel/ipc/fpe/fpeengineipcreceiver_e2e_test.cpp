// The sync application's receiver end to end: the stand-in sync application (a real process)
// calls the File Provider receiver through EngineIpcManager and gets the engine's calls back
// through the real sender and download scheduler; the stand-in extension (a real process) talks
// to the extension's receiver through FpeIpcManager and the real extension sender; enumerator
// signals and evictions go to a File Provider daemon of the test's own; state lives in a real
// tarnelfs.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/control.h"
#include "shared/logging/logcapture.h"
#include "shared/mac/fpeutil.h"
#include "tarnel/cache/downloaderimpl.h"
#include "tarnel/cache/fpe/fpecache_testsupport.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/filesystem/drive/fpe/fpeutils.h"
#include "tarnel/filesystem/mac/fpe/fpedomain.h"
#include "tarnel/filesystem/mac/fpe/fpedomaintestsupport.h"
#include "tarnel/filesystem/mac/fpe/macfpenotifier.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/util/checkablemutexlock.h"
#include "tarnel/util/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;
namespace fpctl = platform::fileprovider::control;

constexpr char kDomainIdentifier[] = "com.kiv.desktop.fpe";
const std::string kContents = "The quick brown fox jump";  // two chunks of 12 bytes

// The log capture, the application-group container of the extension's sockets (HOME is the
// daemon test's) and the folder of the database, made before anything that uses them.
struct Folders {
  test::LogCapture logs{logging::Level::debug};
  test::TempDir container;
  test::ScopedEnv containerEnv{"KIV_GROUP_CONTAINER", container.path().string()};
  test::TempDir dir;
};

// The sync application's side of the engine: the real sender and download scheduler.
struct SyncSide {
  explicit SyncSide(ExitSignal& exitSignal) : ipcSender(exitSignal) {}
  test::IdleProcessAggregator processes;
  IpcSenderImpl ipcSender;
  DownloaderImpl downloader{ipcSender, processes};
  test::TestAppOptions options;
};

class FpeEngineIpcReceiverE2ETest : public test::FileProviderTest,
                                    protected Folders,
                                    protected test::FpeCacheSurroundings,
                                    protected SyncSide,
                                    protected test::FpeLocalDataManagerParts {
 protected:
  FpeEngineIpcReceiverE2ETest()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        SyncSide(exitSignal),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {
    boost::filesystem::create_directories(temporaryDirectory());
  }

  // The engine's domain registered with the daemon, the stand-in sync application, both
  // receivers behind their IPC managers and the stand-in extension, announced as "fpe-1".
  void SetUp() override {
    fpeDomain = std::make_shared<FpeDomain>(exitSignal, "Kiv", nullptr, clock);
    auto registration = std::make_shared<boost::promise<void>>();
    fpeDomain->registerFpeInDefaultLocation("Kiv", kDomainIdentifier, registration, true);
    ASSERT_FALSE(test::outcomeOf(registration));
    // The extension's temporary directory, as its announcement hands it to the engine's domains.
    fpeDomain->setTemporaryDirectory(temporaryDirectory());
    domain.setTemporaryDirectory(temporaryDirectory());

    syncPeer = std::make_unique<thriftjson::PeerProcess>(
        test::builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(syncPeer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << syncPeer->transcript();

    receiverParts = std::make_unique<test::FpeIpcReceiverParts>(
        static_cast<test::FpeCacheSurroundings&>(*this), static_cast<test::FpeLocalDataManagerParts&>(*this),
        ipcSender, options);
    // The sync application's receiver signals the daemon's enumerators; the extension's receiver
    // keeps the recording domain it was built with.
    receiverParts->notifier = std::make_shared<MacFpeNotifier>(fpeDomain);
    engineParts = std::make_unique<test::FpeEngineIpcReceiverParts>(
        static_cast<test::FpeCacheSurroundings&>(*this), static_cast<test::FpeLocalDataManagerParts&>(*this),
        *receiverParts, ipcSender, fpeDomain.get(), &fpeUtils);
    appInfo = engineParts->appInfoPromise.get_future();
    syncManager =
        std::make_unique<EngineIpcManager>(ipcSender, engineParts->receiver, "Test", exitSignal, engineMutex);
    syncManager->startServer();
    syncManager->startThriftSender();

    fpeManager =
        std::make_unique<FpeIpcManager>(receiverParts->receiver, fpeSender, test::kTestProduct, exitSignal);
    fpeManager->startServer();
    extension = std::make_unique<test::ExtensionStandIn>(std::vector<std::string>{"--stdin-control"});
    ASSERT_TRUE(extension->listening()) << extension->transcript();
    extensionCall("fpeReady", {{"readyParams", {{"identifier", "fpe-1"}}}});
    ASSERT_TRUE(extensionReceived("setFPEBlockedProcesses")) << extension->transcript();
  }

  void TearDown() override {
    syncManager.reset();
    fpeManager.reset();
    engineParts.reset();
    receiverParts.reset();
    extension.reset();
    syncPeer.reset();
    fpeDomain.reset();
  }

  boost::filesystem::path temporaryDirectory() const {
    return boost::filesystem::path((dir.path() / "tmp").string());
  }

  // --- The stand-in sync application ---
  void syncSend(const std::string& method, const json& args = json::object()) {
    syncPeer->writeLine(json{{"call", method}, {"args", args}}.dump());
  }
  // A two-way call and its reply.
  json syncCall(const std::string& method, const json& args = json::object()) {
    syncSend(method, args);
    const auto reply =
        syncPeer->waitForFields({{"event", "in"}, {"service", "SyncToTarnel"}, {"method", method}});
    EXPECT_TRUE(reply) << method << ": " << syncPeer->transcript();
    return reply ? *reply : json();
  }
  // The error code of a reply; empty for a success.
  static std::string errorOf(const json& reply) {
    if (reply.contains("result") && reply["result"].contains("error")) {
      return reply["result"]["error"].value("errorCode", "?");
    }
    return reply.value("type", "") == "reply" ? "" : reply.dump();
  }
  static std::int64_t numberOf(const json& value) {
    return value.is_number_integer() ? value.get<std::int64_t>() : -1;
  }
  static json successOf(const json& reply) {
    EXPECT_EQ(errorOf(reply), "") << reply.dump();
    return reply.contains("result") && reply["result"].contains("success") ? reply["result"]["success"]
                                                                           : json();
  }
  // Every call sent before it has been handled once a two-way call is answered: the server
  // takes the connection's calls one at a time.
  void drainSync() { EXPECT_EQ(errorOf(syncCall("onlineStatus", {{"onlineStatus", "OFFLINE"}})), ""); }
  std::optional<json> syncReceived(const std::string& method) {
    return syncPeer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", method}});
  }
  void sendChunk(std::int64_t requestId, const std::string& data, std::size_t offset, bool async = false) {
    const json args{{"requestId", requestId}, {"data", test::base64(data)}, {"offset", offset}};
    if (async) {
      syncSend("sendFileDataAsync", args);
    } else {
      EXPECT_EQ(errorOf(syncCall("sendFileData", args)), "");
    }
  }
  static json metadata(const std::string& name, std::int64_t parent, std::int64_t size,
                       std::int64_t modified = 2000) {
    return {{"name", name},
            {"vpath", ""},
            {"type", "FILE"},
            {"inodeId", 0},
            {"parentId", parent},
            {"size", size},
            {"createdAtTimestamp", 1000},
            {"modifiedAtTimestamp", modified},
            {"isLocked", false}};
  }

  // --- The stand-in extension ---
  void extensionSend(const std::string& method, const json& args) {
    extension->process().writeLine(json{{"call", method}, {"args", args}}.dump());
  }
  json extensionCall(const std::string& method, const json& args) {
    extensionSend(method, args);
    const auto reply = extension->process().waitForFields(
        {{"event", "in"}, {"service", "FileProviderExtensionToTarnel"}, {"method", method}});
    EXPECT_TRUE(reply) << method << ": " << extension->transcript();
    EXPECT_EQ(reply ? reply->value("type", "") : "", "reply") << (reply ? reply->dump() : method);
    return reply ? *reply : json();
  }
  std::optional<json> extensionReceived(const std::string& method) {
    return extension->process().waitForFields(
        {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}});
  }
  // The fetch reports to the extension up to the one that ends a fetch.
  std::vector<json> callsUntilFetchAnswered() {
    std::vector<json> calls;
    while (auto call = extension->nextCall()) {
      const std::string method = call->value("method", "");
      if (method.rfind("reportFetchItemContents", 0) != 0) {
        continue;
      }
      calls.push_back(*call);
      if (method == "reportFetchItemContentsComplete" || method == "reportFetchItemContentsError") {
        return calls;
      }
    }
    ADD_FAILURE() << "the fetch was never answered:\n" << extension->transcript();
    return calls;
  }
  // The extension opens the file: returns the download request the sync application got.
  std::int64_t openFile(const FSFilePtr& file) {
    extensionCall("fetchItemContentsAsync", {{"inodeId", id(file)}});
    const auto request = syncReceived("requestFileDownload");
    EXPECT_TRUE(request) << syncPeer->transcript();
    if (!request) {
      return -1;
    }
    EXPECT_EQ((*request)["args"]["itemInodeId"], id(file)) << request->dump();
    EXPECT_EQ((*request)["args"]["downloadReason"], "ON_DEMAND") << request->dump();
    return (*request)["args"]["requestId"].get<std::int64_t>();
  }

  // --- The engine's state ---
  // A file under `parent` with a record of `size` bytes and nothing downloaded, or with
  // `contents` complete in the cache; both with their rows.
  FSFilePtr emptyFile(const std::string& name, std::uint64_t size, const FSFolderPtr& parent = nullptr) {
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(receiverParts->parentOr(parent), name, {});
    cache->CoreCache::createCacheFile(*file, size);
    store(*file);
    return file;
  }
  FSFilePtr completeFile(const std::string& name, const std::string& contents, const FSFolderPtr& parent) {
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(receiverParts->parentOr(parent), name, {});
    const boost::filesystem::path content = temporaryDirectory() / ("content-" + name);
    test::writeFile(content, contents);
    cache->createCacheFile(*file, content, contents.size(), false);
    store(*file);
    return file;
  }
  void store(const MacFSFile& file) {
    TransactionsOnThread transactions(*database);
    database->insert(file, cache->getCacheFilePtr(file));
    transactions.commit();
  }
  std::string cachedContents(std::int64_t inode) {
    CheckableMutexLock lock(engineMutex);
    return test::readFile(
        std::filesystem::path(cache->getCacheFilePath(*tree->getFile(InodeId(inode))).string()));
  }
  std::string column(const std::string& column, std::int64_t inode) {
    CheckableMutexLock lock(engineMutex);
    const auto rows = dbtest::query(
        database->connection(), "SELECT " + column + " FROM fsnodes WHERE inodeId=" + std::to_string(inode));
    return rows.empty() ? "<no row>" : rows[0][0];
  }
  bool inTree(std::int64_t inode) {
    CheckableMutexLock lock(engineMutex);
    return tree->maybeGetNode(InodeId(inode)) != nullptr;
  }
  static std::int64_t id(const FSNodePtr& node) { return node->getInodeId().toIpc(); }

  // --- The daemon ---
  static std::string itemIdentifier(std::int64_t inode) {
    return FPEUtil::convertInodeIdtoItemId(static_cast<std::uint64_t>(inode));
  }
  static bool signalled(std::int64_t inode) {
    const auto containers = fpctl::signalledContainers(kDomainIdentifier);
    return std::find(containers.begin(), containers.end(), itemIdentifier(inode)) != containers.end();
  }
  static bool evicted(std::int64_t inode) {
    for (const auto& call : fpctl::recordedCalls()) {
      if (call.operation == "evictItem" && call.argument == itemIdentifier(inode)) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<FpeDomain> fpeDomain;
  FpeUtils fpeUtils;
  std::unique_ptr<thriftjson::PeerProcess> syncPeer;
  std::unique_ptr<test::FpeIpcReceiverParts> receiverParts;
  std::unique_ptr<test::FpeEngineIpcReceiverParts> engineParts;
  decltype(std::declval<boost::promise<AppInfo>&>().get_future()) appInfo;
  std::unique_ptr<EngineIpcManager> syncManager;
  std::unique_ptr<FpeIpcManager> fpeManager;
  std::unique_ptr<test::ExtensionStandIn> extension;
};

TEST_F(FpeEngineIpcReceiverE2ETest, EngineReadyReleasesTheStartUpWaitOnceAndTheStatusCallsChangeNothing) {
  EXPECT_FALSE(appInfo.is_ready());
  syncSend("engineReady", {{"appInfo", {{"userName", "u"}}}});
  ASSERT_EQ(appInfo.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
  EXPECT_EQ(appInfo.get().userName, "u");

  // The second announcement finds the wait released; the connection stays and serves the next
  // calls, and the status calls are dropped.
  syncSend("engineReady", {{"appInfo", {{"userName", "other"}}}});
  syncSend("syncingStatus", {{"syncingStatus", "SYNCED"}});
  syncSend("problemStatus", {{"problemStatus", "PROBLEM"}});
  EXPECT_EQ(errorOf(syncCall("onlineStatus", {{"onlineStatus", "ONLINE"}})), "");
  EXPECT_EQ(logs.count("online status: ONLINE"), 1);
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

TEST_F(FpeEngineIpcReceiverE2ETest, AnOpenedFileIsDownloadedThroughTheSyncApplicationOrItsErrorReported) {
  // Delivered in a two-way and a one-way chunk.
  const FSFilePtr file = emptyFile("report.txt", kContents.size());
  const std::int64_t request = openFile(file);
  EXPECT_EQ(errorOf(syncCall("reportDownloadStarting", {{"requestId", request}})), "");
  sendChunk(request, kContents.substr(0, 12), 0);
  sendChunk(request, kContents.substr(12), 12, true);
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
  EXPECT_EQ(calls[0]["args"]["bytesCompleted"], 12);
  EXPECT_EQ(calls[1]["args"]["bytesCompleted"], kContents.size());
  const std::string sysPath = calls[2]["args"]["sysPath"].get<std::string>();
  EXPECT_EQ(test::readFile(std::filesystem::path(sysPath)), kContents);

  // Refused for permissions: mapped for the extension and the materialized item evicted.
  const FSFilePtr secret = emptyFile("secret.txt", kContents.size());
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
  EXPECT_EQ(answer.back()["method"], "reportFetchItemContentsError");
  EXPECT_EQ(answer.back()["args"]["errorCode"], "PERMISSION_DENIED") << answer.back().dump();
  EXPECT_TRUE(evicted(id(secret)));

  // Any other download error reaches the extension.
  const FSFilePtr offline = emptyFile("offline.txt", kContents.size());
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

TEST_F(FpeEngineIpcReceiverE2ETest,
       TheExtensionsChangesAreConfirmedOnceTheSyncApplicationProcessedTheirEvents) {
  const auto contentAt = [this](const std::string& name, const std::string& contents) {
    const boost::filesystem::path path = temporaryDirectory() / name;
    test::writeFile(path, contents);
    return path.string();
  };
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
    EXPECT_TRUE(event) << syncPeer->transcript();
    if (!event) {
      return std::nullopt;
    }
    syncSend("reportFileLevelEventsCompleted", {{"fles", {(*event)["args"]["event"]["eventId"]}}});
    return (*event)["args"]["event"];
  };
  const auto createEvent = confirm("create");
  ASSERT_TRUE(createEvent);
  EXPECT_EQ((*createEvent)["newNode"]["inodeId"], inode) << createEvent->dump();
  EXPECT_EQ((*createEvent)["oldNode"].value("inodeId", std::int64_t{-1}), 0) << createEvent->dump();
  auto completed = extensionReceived("reportOperationCompleted");
  ASSERT_TRUE(completed) << extension->transcript();
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"], inode);
  EXPECT_EQ((*completed)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["name"], "new.txt");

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
  EXPECT_FALSE(inTree(inode));
  EXPECT_EQ(column("count(*)", inode), "0");
  const auto deleteEvent = confirm("delete");
  ASSERT_TRUE(deleteEvent);
  EXPECT_EQ((*deleteEvent)["oldNode"]["inodeId"], inode) << deleteEvent->dump();
  EXPECT_EQ((*deleteEvent)["newNode"].value("inodeId", std::int64_t{-1}), 0) << deleteEvent->dump();
  // The extension's own delete needs no answer; the report finishes the item's events.
  drainSync();
  CheckableMutexLock lock(engineMutex);
  for (const auto& entry : database->getItemChangeFleMappings(InodeId(inode))) {
    EXPECT_TRUE(entry.fleProcessedInEngine && entry.processingDone) << entry.fleEventId;
  }
}

TEST_F(FpeEngineIpcReceiverE2ETest, RemoteChangesChangeTheTreeAndSignalTheSystemAndWaitForBackgroundContent) {
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  fpctl::clearRecordedCalls();

  // Creation on a reserved inode.
  const std::int64_t reserved = numberOf(
      successOf(syncCall("resolveOrReserveInodeForKivId", {{"kivId", "kiv-1"}, {"itemType", "FILE"}})));
  json remote = metadata("remote.txt", id(docs), 5);
  remote["kivId"] = "kiv-1";
  const json created =
      successOf(syncCall("createItem", {{"nodeMetadata", remote}, {"parentInodeId", id(docs)}}));
  EXPECT_EQ(created.value("inodeId", std::int64_t{0}), reserved) << created.dump();
  EXPECT_EQ(column("name", reserved), "remote.txt");
  EXPECT_EQ(column("parentInodeId", reserved), std::to_string(id(docs)));
  syncSend("createItemCommitted", {{"itemInodeId", reserved}});
  drainSync();
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_FALSE(database->getReservedInodeForKivId("kiv-1", ItemType::FILE));
  }
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));

  // Edit and delete.
  fpctl::clearRecordedCalls();
  remote["inodeId"] = reserved;
  remote["size"] = 7;
  remote["modifiedAtTimestamp"] = 5000;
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
    file->setBackgroundDownloadRequired(true);
  }
  json update = metadata("offline.txt", id(docs), 9, 6000);
  update["inodeId"] = id(file);
  update["checksum"] = "sum-9";
  const json editArgs{{"itemInodeId", id(file)}, {"nodeMetadata", update}};
  EXPECT_EQ(errorOf(syncCall("editItem", editArgs)), "DOWNLOAD_REQUIRED");
  const auto request = syncReceived("requestFileDownload");
  ASSERT_TRUE(request) << syncPeer->transcript();
  EXPECT_EQ((*request)["args"]["itemInodeId"], id(file));
  EXPECT_EQ((*request)["args"]["downloadReason"], "MFO_UPDATE") << request->dump();
  EXPECT_EQ(errorOf(syncCall("editItem", editArgs)), "ITEM_NOT_READY");
  const std::int64_t requestId = (*request)["args"]["requestId"].get<std::int64_t>();
  sendChunk(requestId, "new bytes", 0);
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
  EXPECT_EQ(staged.parent_path(), temporaryDirectory() / UPLOAD_STAGING_DIR_NAME) << copy.dump();
  EXPECT_EQ(test::readFile(std::filesystem::path(staged.string())), "new bytes");
  EXPECT_EQ(copy["metadata"]["inodeId"], id(file)) << copy.dump();
}

TEST_F(FpeEngineIpcReceiverE2ETest, KnownFolderClaimsAndReleasesGoBetweenTheTwoApplications) {
  const FSFolderPtr parent = receiverParts->addFolder("Home");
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
  EXPECT_EQ(errorOf(syncCall("deleteItem", {{"itemInodeId", id(parent)}})), "NOT_EMPTY");
  const auto releasing = syncReceived("knownFolderRedirectionParentEvent");
  ASSERT_TRUE(releasing) << syncPeer->transcript();
  EXPECT_EQ((*releasing)["args"]["event"], "REMOTE_DELETE_RELEASING");
  EXPECT_TRUE(extensionReceived("releaseKnownFolders")) << extension->transcript();
  extensionSend("knownFolderRedirectionResult", {{"resultCode", "SUCCESS"}, {"preservedContentPath", ""}});
  const auto released = syncReceived("knownFolderRedirectionParentEvent");
  ASSERT_TRUE(released) << syncPeer->transcript();
  EXPECT_EQ((*released)["args"]["event"], "REMOTE_DELETE_RELEASED");
}

}  // namespace
}  // namespace kiv
