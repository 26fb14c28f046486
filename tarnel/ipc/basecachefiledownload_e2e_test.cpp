// An on-demand read of a file whose contents are not here, end to end: the waiting record asks
// the download scheduler, the request reaches the stand-in sync application (a real process)
// through the real sender, and the chunks that process sends back over the engine's socket are
// written into the record and its row in a real tarnelfs.db, waking the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/logging/logcapture.h"
#include "tarnel/cache/cachedatacore.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/domain/enumeratortracker.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;
using thriftjson::PeerProcess;

const std::string kContents = "The quick brown fox jump";  // two chunks of 12 bytes

class CountingProcessAggregator : public ProcessAggregator {
 public:
  std::uint64_t getCountForName(const std::string&, FSActivityType) override { return 0; }
  void postProcessMSync(const std::string&) override {}
  void postProcessHydration(const std::string&) override { ++hydrations; }
  void setShowPromptFlag(bool) override {}
  void setConfig(const ProcessAggregatorConfig&) override {}
  int hydrations = 0;
};

// The engine's side of the data the sync application delivers, as far as this test needs it:
// under the engine mutex the request id names the file, the content cache writes the bytes
// into its record, and the record's row is written in the same unit of work.
class DeliveringReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  DeliveringReceiver(CheckableMutex& engineMutex, Downloader& downloader, FpeDatabase& database,
                     FpeCache& cache, FSFilePtr file)
      : engineMutex_(engineMutex),
        downloader_(downloader),
        database_(database),
        cache_(cache),
        file_(std::move(file)) {}

  void sendFileData(const int64_t requestId, const std::string& data, const int64_t offset) override {
    CheckableMutexLock lock(engineMutex_);
    EXPECT_EQ(downloader_.getInodeIdFromRequestId(static_cast<std::uint64_t>(requestId)),
              file_->getInodeId());
    TransactionsOnThread transactions(database_);
    cache_.receiveRemoteData(*file_, ConstBuffer(data.data(), data.size()),
                             static_cast<std::uint64_t>(offset), lock);
    database_.update(cache_.getCacheFile(*file_));
    transactions.commit();
  }
  void reportDownloadComplete(const int64_t requestId, const std::string&) override {
    CheckableMutexLock lock(engineMutex_);
    downloader_.removeRequest(static_cast<std::uint64_t>(requestId));
    cache_.reportDownloadComplete(*file_, lock);
  }

 private:
  CheckableMutex& engineMutex_;
  Downloader& downloader_;
  FpeDatabase& database_;
  FpeCache& cache_;
  FSFilePtr file_;
};

// A private HOME for the stand-in and the folder of the cache, made before the cache's
// surroundings.
struct HomeAndFolder {
  test::ScopedHome home;
  test::TempDir dir;
};

class OnDemandDownloadTest : public ::testing::Test,
                             protected HomeAndFolder,
                             protected test::FpeCacheSurroundings {
 protected:
  OnDemandDownloadTest() : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())) {}

  // The content cache as the engine builds it, over a real tarnelfs.db, with one file whose
  // record (and row) has nothing downloaded yet; then the channels with the stand-in.
  void start(std::chrono::milliseconds downloadWait) {
    dependencies =
        std::make_shared<CacheFileDependencies>(boost::filesystem::path((dir.path() / "cache").string()),
                                                downloader, forwarder, exitSignal, clock, downloadWait);
    {
      CheckableMutexLock lock(engineMutex);
      file = tree->getFileTree().addFile(tree->getFileTree().getRootFolder(), "report.txt", {});
      record = std::make_shared<FpeCacheFile>(
          dependencies, file->getInodeId(), CacheDataCore::createCacheId(), kContents.size(), IntervalSet());
      records[file->getInodeId()] = record;
      TransactionsOnThread transactions(*database);
      database->insert(*file, record);
      transactions.commit();
      cache = std::make_unique<FpeCache>(
          dependencies, records, disk, engineMutex, *database, *isMarkedForOffline, clock, sender, flush,
          test::FpeCachePolicyFixture::defaultOptions(), itemTracker, domain, stat, enumeratorTracker);
      forwarder.init(cache->getPolicy());
    }
    peer = std::make_unique<PeerProcess>(test::builtProgram("kiv-syncpeer"),
                                         std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << peer->transcript();
    manager = std::make_unique<EngineIpcManager>(
        sender, std::make_shared<DeliveringReceiver>(engineMutex, downloader, *database, *cache, file),
        "Test", exitSignal, engineMutex);
    manager->startServer();
    manager->startThriftSender();
  }
  void TearDown() override {
    manager.reset();
    peer.reset();
    cache.reset();  // stops the eviction thread, which takes the engine mutex
  }

  // A reader of the whole file on its own thread, as the extension's content fetch waits.
  std::future<void> read() {
    return std::async(std::launch::async, [this] {
      CheckableMutexLock lock(engineMutex);
      record->downloadData([] { return true; }, lock);
    });
  }

  void deliver(std::int64_t requestId, std::size_t from, std::size_t length) {
    peer->writeLine(test::sendFileDataLine(requestId, kContents.substr(from, length), from));
  }

  // Once getSyncPid is answered, the peer has handled everything sent before it.
  void drainPeer() {
    EXPECT_EQ(sender.getSyncPid(), peer->pid());
    EXPECT_TRUE(peer->waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  }

  int requestsReceived() const {
    int count = 0;
    const std::string transcript = peer->transcript();
    for (std::size_t at = 0; (at = transcript.find("\"requestFileDownload\"", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }

  // The row as a restart would load it.
  IntervalSet storedIntervals() {
    CheckableMutexLock lock(engineMutex);
    InodeIdToCacheFileMap loaded;
    std::vector<std::shared_ptr<FpeCacheFile>> changed;
    std::vector<std::shared_ptr<FpeCacheFile>> deleted;
    database->cacheFilesTable().deserialize(dependencies, loaded, changed, deleted, false);
    return loaded.at(file->getInodeId())->getIntervals();
  }

  bool inProgress() {
    CheckableMutexLock lock(engineMutex);
    return downloader.isNonMfoUpdateDownloadInProgress(file->getInodeId());
  }

  CountingProcessAggregator processes;
  IpcSenderImpl sender{exitSignal};
  DownloaderImpl downloader{sender, processes};
  CacheFreeSpaceCheckerForwarder forwarder;
  std::shared_ptr<CacheFileDependencies> dependencies;
  FSFilePtr file;
  std::shared_ptr<FpeCacheFile> record;
  InodeIdToCacheFileMap records;
  std::unique_ptr<FpeCache> cache;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<EngineIpcManager> manager;
};

TEST_F(OnDemandDownloadTest, TwoReadersMakeOneRequestAndDeliveredChunksWakeThem) {
  test::LogCapture log;
  start(CacheFileDependencies::kDefaultDownloadWait);
  auto first = read();
  const auto request =
      peer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", "requestFileDownload"}});
  ASSERT_TRUE(request) << peer->transcript();
  EXPECT_TRUE(thriftjson::hasFields((*request)["args"], {{"requestId", 0},
                                                         {"itemInodeId", file->getInodeId().get()},
                                                         {"size", kContents.size()},
                                                         {"type", "FILE"},
                                                         {"downloadReason", "ON_DEMAND"},
                                                         {"processName", ""},
                                                         {"isDescendantOfRedirectedFolder", false}}))
      << request->dump();
  // A second reader of the same file joins the outstanding request and waits with the first.
  auto second = read();
  ASSERT_TRUE(test::waitUntil([&] {
    return log.count("Download for inodeId: " + std::to_string(file->getInodeId().get()) +
                     " for type: ON_DEMAND is already in progress") == 1;
  }));

  deliver(0, 0, 12);
  ASSERT_TRUE(test::waitUntil([&] {
    CheckableMutexLock lock(engineMutex);
    return record->getIntervals() == IntervalSet(Interval::right_open(0, 12));
  }));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  deliver(0, 12, 12);
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
  peer->writeLine(R"({"call": "reportDownloadComplete", "args": {"requestId": 0, "checksum": ""}})");
  ASSERT_TRUE(peer->waitForFields({{"event", "in"}, {"method", "reportDownloadComplete"}, {"type", "reply"}}))
      << peer->transcript();

  drainPeer();
  EXPECT_EQ(requestsReceived(), 1);
  EXPECT_EQ(test::readFile(record->getCacheFilePath().string()), kContents);
  EXPECT_EQ(storedIntervals(), IntervalSet(Interval::right_open(0, kContents.size())));
  EXPECT_FALSE(inProgress());
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(processes.hydrations, 1);
}

TEST_F(OnDemandDownloadTest, AReaderWithoutProgressTimesOutAndTheRequestStays) {
  start(std::chrono::milliseconds(300));
  auto reader = read();
  ASSERT_TRUE(peer->waitForFields({{"event", "in"}, {"method", "requestFileDownload"}}))
      << peer->transcript();
  deliver(0, 0, 12);
  EXPECT_THROW(reader.get(), FSTimeoutException);

  // Whatever arrived is kept; nothing ends the request by time, so a new reader asks nothing.
  ASSERT_TRUE(test::waitUntil([&] { return storedIntervals() == IntervalSet(Interval::right_open(0, 12)); }));
  EXPECT_TRUE(inProgress());
  EXPECT_THROW(read().get(), FSTimeoutException);
  drainPeer();
  EXPECT_EQ(requestsReceived(), 1);
}

}  // namespace
}  // namespace kiv
