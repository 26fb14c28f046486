// Content fetches of the File Provider extension, end to end: the local data manager asks the
// content cache, whose download request reaches the stand-in sync application (a real process)
// through the real sender; the data that process sends back over the engine's socket is written
// into the cache and a real tarnelfs.db, and the result (the handed-over file, or an error)
// reaches the stand-in extension (a real process) through the real extension sender.
#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/logging/logcapture.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachedatacore.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;

const std::string kFetchContents = "The quick brown fox jump";  // two chunks of 12 bytes

// The engine's side of the data the sync application delivers, as the sync receiver handles it:
// under the engine mutex the request id names the file, the content cache writes the bytes into
// its record and the record's row is written in the same unit of work; the completion ends the
// request and reaches the cache, which calls the local data manager back.
class FetchDeliveringReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  FetchDeliveringReceiver(CheckableMutex& engineMutex, Downloader& downloader, FpeDatabase& database,
                          FpeCache& cache, FileTreeManager& tree)
      : engineMutex_(engineMutex), downloader_(downloader), database_(database), cache_(cache), tree_(tree) {}

  void sendFileData(const int64_t requestId, const std::string& data, const int64_t offset) override {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileOf(requestId);
    TransactionsOnThread transactions(database_);
    cache_.receiveRemoteData(*file, ConstBuffer(data.data(), data.size()), static_cast<std::uint64_t>(offset),
                             lock);
    database_.update(cache_.getCacheFile(*file));
    transactions.commit();
  }
  void reportDownloadComplete(const int64_t requestId, const std::string&) override {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileOf(requestId);
    downloader_.removeRequest(static_cast<std::uint64_t>(requestId));
    cache_.reportDownloadComplete(*file, lock);
  }

 private:
  FSFilePtr fileOf(std::int64_t requestId) {
    return tree_.getFile(downloader_.getInodeIdFromRequestId(static_cast<std::uint64_t>(requestId)));
  }

  CheckableMutex& engineMutex_;
  Downloader& downloader_;
  FpeDatabase& database_;
  FpeCache& cache_;
  FileTreeManager& tree_;
};

// A sync application that cannot say how an item is to be shown.
class IconlessSyncClient : public TarnelToSyncNull {
 public:
  void iconAndMenuForNodeMetadata(CloudProviderIconAndMenu&, const NodeMetadata&, const bool) override {
    throw std::runtime_error("the sync application is gone");
  }
};

// The sync application's side of the engine: the real sender and download scheduler.
struct FetchSyncSide {
  explicit FetchSyncSide(ExitSignal& exitSignal) : ipcSender(exitSignal) {}
  test::IdleProcessAggregator processes;
  IpcSenderImpl ipcSender;
  DownloaderImpl downloader{ipcSender, processes};
};

class FetchContentsTest : public ::testing::Test,
                          protected test::LocalDataFolders,
                          protected test::FpeCacheSurroundings,
                          protected FetchSyncSide,
                          protected test::FpeLocalDataManagerParts,
                          protected test::StandInPeers {
 protected:
  FetchContentsTest()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        FetchSyncSide(exitSignal),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {
    boost::filesystem::create_directories(temporaryDirectory());
    domain.setTemporaryDirectory(temporaryDirectory());
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startPeers(container, *fpeSender));

    manager = makeManager<FpeLocalDataManager>();
    ipcManager = std::make_unique<EngineIpcManager>(
        ipcSender,
        std::make_shared<FetchDeliveringReceiver>(engineMutex, downloader, *database, *cache, *tree), "Test",
        exitSignal, engineMutex);
    ipcManager->startServer();
    ipcManager->startThriftSender();
  }
  void TearDown() override {
    ipcManager.reset();
    manager.reset();
    extension.reset();
    syncPeer.reset();
    cache.reset();  // stops the eviction thread, which takes the engine mutex
  }

  boost::filesystem::path temporaryDirectory() const {
    return boost::filesystem::path((dir.path() / "tmp").string());
  }

  // A file under the root with a record (and row) of kFetchContents' size: nothing downloaded, or
  // everything (moved in as the extension's content), dirty or not.
  FSFilePtr emptyFile(const std::string& name) {
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(tree->getFileTree().getRootFolder(), name, {});
    cache->CoreCache::createCacheFile(*file, kFetchContents.size());
    store(*file);
    return file;
  }
  FSFilePtr completeFile(const std::string& name, bool dirty = false) {
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(tree->getFileTree().getRootFolder(), name, {});
    const boost::filesystem::path content = temporaryDirectory() / ("content-" + name);
    test::writeFile(content, kFetchContents);
    cache->createCacheFile(*file, content, kFetchContents.size(), false);
    if (dirty) {
      cache->markCacheFileDirty(*file);
    }
    store(*file);
    return file;
  }
  void store(const MacFSFile& file) {
    TransactionsOnThread transactions(*database);
    database->insert(file, cache->getCacheFilePtr(file));
    transactions.commit();
  }

  // The file's row as a restart would load it.
  std::shared_ptr<FpeCacheFile> storedRecord(const MacFSFile& file) {
    CheckableMutexLock lock(engineMutex);
    InodeIdToCacheFileMap loaded;
    std::vector<std::shared_ptr<FpeCacheFile>> changed;
    std::vector<std::shared_ptr<FpeCacheFile>> deleted;
    database->cacheFilesTable().deserialize(dependencies, loaded, changed, deleted, false);
    return loaded.at(file.getInodeId());
  }
  std::string cacheDataIdOf(const MacFSFile& file) {
    CheckableMutexLock lock(engineMutex);
    return cache->getCacheFile(file).getCacheDataId();
  }

  void deliver(std::int64_t requestId, std::size_t from, std::size_t length) {
    syncPeer->writeLine(test::sendFileDataLine(requestId, kFetchContents.substr(from, length), from));
  }
  void complete(std::int64_t requestId) {
    syncPeer->writeLine(
        json{{"call", "reportDownloadComplete"}, {"args", {{"requestId", requestId}, {"checksum", ""}}}}
            .dump());
  }

  // Once getSyncPid is answered, the stand-in has handled every call queued before it.
  void drainSyncPeer() {
    EXPECT_EQ(ipcSender.getSyncPid(), syncPeer->pid());
    EXPECT_TRUE(syncPeer->waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  }
  // Whether the stand-in received a call of `method` that no earlier look returned; call after
  // drainSyncPeer.
  bool anotherSyncCall(const std::string& method) {
    return syncPeer->waitForFields({{"event", "in"}, {"method", method}}, std::chrono::milliseconds(0))
        .has_value();
  }

  // After a fetch handed over: the stand-in was asked for the item's icon and menu, and for no
  // download besides those already looked at.
  void expectIconAskedAndNoFurtherDownload() {
    EXPECT_TRUE(syncPeer->waitForFields({{"event", "in"}, {"method", "iconAndMenuForNodeMetadata"}}))
        << syncPeer->transcript();
    drainSyncPeer();
    EXPECT_FALSE(anotherSyncCall("requestFileDownload"));
  }

  // The call to the extension that ends a fetch, with the calls before it.
  std::vector<json> callsUntilFetchAnswered() {
    std::vector<json> calls;
    while (auto call = extension->nextCall()) {
      calls.push_back(*call);
      const std::string method = call->value("method", "");
      if (method == "reportFetchItemContentsComplete" || method == "reportFetchItemContentsError") {
        return calls;
      }
    }
    ADD_FAILURE() << "the fetch was never answered:\n" << extension->transcript();
    return calls;
  }
  // Makes a complete file `name` and fetches it: the fetch is answered at once, with the
  // handed-over file and no progress before. Call through ASSERT_NO_FATAL_FAILURE.
  void fetchCompleteFile(const std::string& name, FSFilePtr& file, json& completion) {
    file = completeFile(name);
    manager->fetchContentsAsync(file->getInodeId());
    const std::vector<json> calls = callsUntilFetchAnswered();
    ASSERT_EQ(test::ExtensionStandIn::methodsOf(calls),
              std::vector<std::string>{"reportFetchItemContentsComplete"})
        << extension->transcript();
    completion = calls[0];
  }
  // The error the extension is told of next.
  std::string nextFetchError(const MacFSFile& file) {
    const std::vector<json> calls = callsUntilFetchAnswered();
    if (calls.empty() || calls.back().value("method", "") != "reportFetchItemContentsError") {
      ADD_FAILURE() << "no error reported:\n" << extension->transcript();
      return "";
    }
    EXPECT_EQ(calls.back()["args"]["inodeId"], file.getInodeId().toIpc());
    return calls.back()["args"]["errorCode"].get<std::string>();
  }

  std::unique_ptr<FpeLocalDataManager> manager;
  std::unique_ptr<EngineIpcManager> ipcManager;
};

TEST_F(FetchContentsTest, AMissingFileIsDownloadedThroughTheSyncApplicationAndHandedToTheSystem) {
  const FSFilePtr file = emptyFile("report.txt");
  const std::string dataId = cacheDataIdOf(*file);
  manager->fetchContentsAsync(file->getInodeId());

  const auto request = syncPeer->waitForFields(
      {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "requestFileDownload"}});
  ASSERT_TRUE(request) << syncPeer->transcript();
  EXPECT_TRUE(thriftjson::hasFields((*request)["args"], {{"requestId", 0},
                                                         {"itemInodeId", file->getInodeId().toIpc()},
                                                         {"size", kFetchContents.size()},
                                                         {"downloadReason", "ON_DEMAND"},
                                                         {"processName", ""}}))
      << request->dump();
  deliver(0, 0, 12);
  deliver(0, 12, 12);
  complete(0);

  const std::vector<json> calls = callsUntilFetchAnswered();
  ASSERT_EQ(test::ExtensionStandIn::methodsOf(calls),
            (std::vector<std::string>{"reportFetchItemContentsProgress", "reportFetchItemContentsProgress",
                                      "reportFetchItemContentsComplete"}))
      << extension->transcript();
  EXPECT_TRUE(thriftjson::hasFields(calls[0]["args"],
                                    {{"bytesCompleted", 12}, {"totalBytes", kFetchContents.size()}}));
  EXPECT_TRUE(thriftjson::hasFields(calls[1]["args"],
                                    {{"bytesCompleted", 24}, {"totalBytes", kFetchContents.size()}}));
  const json& args = calls[2]["args"];
  EXPECT_EQ(args["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"], file->getInodeId().toIpc());
  EXPECT_EQ(args["nodeMetadata"]["tarnelNodeMetadata"]["name"], "report.txt");
  EXPECT_TRUE(args["nodeMetadata"].contains("iconOverlay")) << args.dump();
  // The system now owns the data file itself; the record starts a new, empty data file, and its
  // row says so.
  const boost::filesystem::path sysPath = args["sysPath"].get<std::string>();
  EXPECT_EQ(sysPath.filename().string(), dataId);
  EXPECT_EQ(test::readFile(boost::filesystem::path(sysPath)), kFetchContents);
  const std::shared_ptr<FpeCacheFile> stored = storedRecord(*file);
  EXPECT_NE(stored->getCacheDataId(), dataId);
  EXPECT_TRUE(stored->getIntervals().empty());
  EXPECT_EQ(stored->getCacheDataId(), cacheDataIdOf(*file));
  expectIconAskedAndNoFurtherDownload();
}

TEST_F(FetchContentsTest, ACompleteFileIsHandedOverWithoutADownload) {
  FSFilePtr file;
  json completion;
  ASSERT_NO_FATAL_FAILURE(fetchCompleteFile("notes.txt", file, completion));
  EXPECT_EQ(test::readFile(boost::filesystem::path(completion["args"]["sysPath"].get<std::string>())),
            kFetchContents);
  expectIconAskedAndNoFurtherDownload();
}

TEST_F(FetchContentsTest, ANodeLookUpByPathFindsTheNodeOrNothing) {
  const FSFilePtr file = completeFile("notes.txt");
  const FolderFetchInitiatorProcess finder{"Finder", std::nullopt};
  EXPECT_EQ(manager->maybeGetNodeInfoPtr("/notes.txt", finder), file);
  EXPECT_EQ(manager->maybeGetNodeInfoPtr("/missing.txt", finder), nullptr);
}

TEST_F(FetchContentsTest, WithoutTheIconAndMenuTheFetchStillCompletes) {
  ipcSender.addSyncClient(std::make_shared<IconlessSyncClient>());
  FSFilePtr file;
  json completion;
  ASSERT_NO_FATAL_FAILURE(fetchCompleteFile("notes.txt", file, completion));
  EXPECT_FALSE(completion["args"]["nodeMetadata"].contains("iconOverlay")) << completion.dump();
  EXPECT_EQ(test::readFile(boost::filesystem::path(completion["args"]["sysPath"].get<std::string>())),
            kFetchContents);
  EXPECT_EQ(log.count("No icon overlay and menu for inodeId: " + std::to_string(file->getInodeId().get())),
            1);
}

TEST_F(FetchContentsTest, DownloadErrorsReachTheExtensionMapped) {
  const FSFilePtr file = emptyFile("report.txt");
  const struct {
    int error;
    std::string reported;
  } cases[] = {{1, "UNKNOWN"},        {2, "PERMISSION_DENIED"}, {3, "VERSION_MISMATCH"},
               {4, "EXIT_SIGNALLED"}, {5, "OUT_OF_DISK_SPACE"}, {6, "OFFLINE"},
               {9, "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      CheckableMutexLock lock(engineMutex);
      manager->reportRetryDownloadScheduleFailed(file->getInodeId(),
                                                 static_cast<TarnelDownloadError>(c.error), lock);
    }
    EXPECT_EQ(nextFetchError(*file), c.reported);
  }
}

TEST_F(FetchContentsTest, AFailureWhileHandingOverIsAnsweredWithUnknown) {
  // An incomplete file cannot be handed over; a node gone from the tree cannot be found.
  const FSFilePtr incomplete = emptyFile("partial.txt");
  const FSFilePtr gone = completeFile("gone.txt");
  {
    CheckableMutexLock lock(engineMutex);
    tree->deleteNode(gone);
  }
  for (const FSFilePtr& file : {incomplete, gone}) {
    SCOPED_TRACE(file->getName().string());
    {
      CheckableMutexLock lock(engineMutex);
      EXPECT_NO_THROW(
          manager->reportRetryDownloadScheduleFailed(file->getInodeId(), TarnelDownloadError::None, lock));
    }
    EXPECT_EQ(nextFetchError(*file), "UNKNOWN");
  }

  // Inside a caller's unit of work the caller also learns of the failure: its unit rolls back.
  {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    EXPECT_ANY_THROW(manager->reportRetryDownloadScheduleFailed(incomplete->getInodeId(),
                                                                TarnelDownloadError::None, lock));
  }
  EXPECT_EQ(nextFetchError(*incomplete), "UNKNOWN");
}

TEST_F(FetchContentsTest, AChangedFileWithoutATemporaryDirectoryIsRefusedButItsRowIsRewritten) {
  // Marked in memory only: the stored row shows whether the record was written.
  const FSFilePtr file = completeFile("draft.txt");
  {
    CheckableMutexLock lock(engineMutex);
    cache->markCacheFileDirty(*file);
  }
  domain.setTemporaryDirectory("");
  manager->fetchContentsAsync(file->getInodeId());
  EXPECT_EQ(nextFetchError(*file), "NO_TEMP_STORAGE_DIRECTORY");
  EXPECT_EQ(log.count("Unable to return downloaded file to the System"), 1);
  EXPECT_TRUE(storedRecord(*file)->hasDirtyData());
}

TEST_F(FetchContentsTest, AFetchForAFolderStopsTheEngineWithTheMutexReleased) {
  FSFolderPtr folder;
  {
    CheckableMutexLock lock(engineMutex);
    folder = tree->addFolder(tree->getFileTree().getRootFolder(), "Docs", {});
  }
  std::mutex slotMutex;
  std::optional<bool> engineMutexFree;
  const ScopedExitSignalConnection connection(exitSignal.connect(
      [&] {
        engineMutexFree = std::async(std::launch::async, [&] {
                            if (!engineMutex.try_lock()) {
                              return false;
                            }
                            engineMutex.unlock();
                            return true;
                          }).get();
      },
      &slotMutex));
  EXPECT_THROW(manager->fetchContentsAsync(folder->getInodeId()), FpeFetchContentsForItemOnFolderException);
  EXPECT_TRUE(exitSignal.isExitTriggered());
  EXPECT_EQ(engineMutexFree, std::optional<bool>(true));
  EXPECT_EQ(log.count("FetchContentsForItem called for folder with inodeId: " +
                      std::to_string(folder->getInodeId().get()) + ", name: \"Docs\""),
            1);
}

TEST_F(FetchContentsTest, CancellingARequestedDownloadClearsTheFileAndCountsIt) {
  const FSFilePtr file = emptyFile("report.txt");
  manager->cancelDownloadAndClearCache(file->getInodeId(), false);
  EXPECT_EQ(log.count("Unable to cancel download for inodeId: " + std::to_string(file->getInodeId().get())),
            1);

  manager->fetchContentsAsync(file->getInodeId());
  ASSERT_TRUE(syncPeer->waitForFields({{"event", "in"}, {"method", "requestFileDownload"}}))
      << syncPeer->transcript();
  manager->cancelDownloadAndClearCache(file->getInodeId(), false);
  EXPECT_EQ(log.count("Cancelling download for inodeId: " + std::to_string(file->getInodeId().get())), 1);
  ASSERT_TRUE(syncPeer->waitForFields({{"event", "in"}, {"method", "cancelFileDownload"}}))
      << syncPeer->transcript();
  const auto metric = syncPeer->waitForFields({{"event", "in"}, {"method", "sendMetric"}});
  ASSERT_TRUE(metric) << syncPeer->transcript();
  EXPECT_TRUE(thriftjson::hasFields((*metric)["args"], {{"moduleName", "cancelDownload"},
                                                        {"metricName", "User_Cancelled_Download_Detected"},
                                                        {"metricValue", 1}}))
      << metric->dump();
  drainSyncPeer();
  EXPECT_FALSE(anotherSyncCall("sendMetric")) << "only the successful cancellation is counted";
}

}  // namespace
}  // namespace kiv
