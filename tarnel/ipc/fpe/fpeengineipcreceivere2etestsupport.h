// For the end-to-end tests of the sync application's receiver: the engine's File Provider
// domain registered with a daemon of the test's own, the stand-in sync application and the
// stand-in extension as real processes, both receivers behind their IPC managers, and helpers
// to call either peer and to read the engine's state and the daemon's record.
#pragma once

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
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::test {

inline constexpr char kE2EDomainIdentifier[] = "com.kiv.desktop.fpe";

// The log capture, the application-group container of the extension's sockets (HOME is the
// daemon test's) and the folder of the database, made before anything that uses them.
struct E2EFolders {
  test::LogCapture logs{logging::Level::debug};
  test::TempDir container;
  test::ScopedEnv containerEnv{"KIV_GROUP_CONTAINER", container.path().string()};
  test::TempDir dir;
};

// The sync application's side of the engine: the real sender and download scheduler.
struct E2ESyncSide {
  explicit E2ESyncSide(ExitSignal& exitSignal) : ipcSender(exitSignal) {}
  test::IdleProcessAggregator processes;
  IpcSenderImpl ipcSender;
  DownloaderImpl downloader{ipcSender, processes};
  test::TestAppOptions options;
};

class FpeEngineIpcReceiverE2EFixture : public FileProviderTest,
                                       protected E2EFolders,
                                       protected FpeCacheSurroundings,
                                       protected E2ESyncSide,
                                       protected FpeLocalDataManagerParts {
 protected:
  using json = nlohmann::json;

  FpeEngineIpcReceiverE2EFixture()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        E2ESyncSide(exitSignal),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {
    boost::filesystem::create_directories(temporaryDirectory());
  }

  // The engine's domain registered with the daemon, the stand-in sync application, both
  // receivers behind their IPC managers and the stand-in extension, announced as "fpe-1".
  void SetUp() override {
    fpeDomain = std::make_shared<FpeDomain>(exitSignal, "Kiv", nullptr, clock);
    auto registration = std::make_shared<boost::promise<void>>();
    fpeDomain->registerFpeInDefaultLocation("Kiv", kE2EDomainIdentifier, registration, true);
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
    const auto containers = platform::fileprovider::control::signalledContainers(kE2EDomainIdentifier);
    return std::find(containers.begin(), containers.end(), itemIdentifier(inode)) != containers.end();
  }
  static bool evicted(std::int64_t inode) {
    for (const auto& call : platform::fileprovider::control::recordedCalls()) {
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

}  // namespace kiv::test
