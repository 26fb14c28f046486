// For the tests of the mark-for-offline handler and of the start-up content check: the real
// handler over the event fixture's cache, database and tree, asking the real download
// scheduler, whose requests reach an IPC sender that records them.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"

namespace kiv::test {

// Keeps the download requests and cancellations, the marks, the retries and the metrics it is
// handed; folder fetches are accepted and dropped. Any thread.
class MfoRecordingIpcSender : public MetricRecordingIpcSender {
 public:
  struct Download {
    std::int64_t requestId;
    InodeId inodeId;
    std::int64_t size;
    ItemType::type itemType;
    DownloadReason::type reason;
  };
  struct Mark {
    InodeId inodeId;
    bool state;
  };

  void requestFileDownload(std::int64_t requestId, std::int64_t inodeId, std::int64_t size,
                           ItemType::type type, DownloadReason::type reason, const std::string&, bool,
                           const std::optional<std::string>&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    downloads_.push_back({requestId, InodeId(static_cast<std::uint64_t>(inodeId)), size, type, reason});
  }
  void cancelFileDownload(std::int64_t requestId, bool mfoOnly) override {
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_.emplace_back(requestId, mfoOnly);
  }
  void notifyMarkForOffline(std::int64_t inodeId, ItemType::type, bool state) override {
    std::lock_guard<std::mutex> guard(mutex_);
    marks_.push_back({InodeId(static_cast<std::uint64_t>(inodeId)), state});
  }
  void retryFailedDownloads(const std::vector<DownloadErrorReason::type>& reasons) override {
    std::lock_guard<std::mutex> guard(mutex_);
    retries_.push_back(reasons);
  }
  void fetchFolder(const FolderFetchParams&) override {}

  std::vector<Download> downloads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return downloads_;
  }
  std::vector<std::pair<std::int64_t, bool>> cancelled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
  }
  std::vector<Mark> marks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return marks_;
  }
  std::vector<std::vector<DownloadErrorReason::type>> retries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return retries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Download> downloads_;
  std::vector<std::pair<std::int64_t, bool>> cancelled_;
  std::vector<Mark> marks_;
  std::vector<std::vector<DownloadErrorReason::type>> retries_;
};

// The fixture's lock holds the engine-wide mutex; tests release it while the handler's thread
// is to work. The destructor lets it go before the handler's thread stops.
struct MarkForOfflineFixture : FleFixture {
  ~MarkForOfflineFixture() {
    if (!lock.owns_lock()) {
      lock.lock();
    }
    // A marking run may be waiting for the materialized set, which only the exit signal or
    // the set itself ends.
    if (!cache->isSystemCacheTrackerReady()) {
      materializeNow({});
    }
    lock.unlock();
  }

  // The system's first complete report of the items it holds.
  void materializeNow(const std::vector<InodeId>& items) {
    cache->updateMaterializedItemsTracker(items, {}, true);
  }

  // Lets the handler's thread work until `condition` holds (checked with the mutex held).
  bool waitWithMutexReleased(const std::function<bool()>& condition) {
    lock.unlock();
    const bool held = waitUntil([&] {
      CheckableMutexLock check(engineMutex);
      return condition();
    });
    lock.lock();
    return held;
  }

  MfoRecordingIpcSender mfoIpc;
  IdleProcessAggregator processAggregator;
  DownloaderImpl mfoDownloader{mfoIpc, processAggregator};
  BackgroundCache backgroundCache{boost::filesystem::path((dir.path() / "background").string()),
                                  mfoDownloader, forwarder};
  FpeDataModificationHandler handler{*database, *cache,     *tree,       factory, sender,
                                     mfoIpc,    exitSignal, engineMutex, clock,   "instance"};
  FolderFetcher folderFetcher{
      mfoIpc, 0, exitSignal, clock, processAggregator, *tree, boost::chrono::seconds(300)};
  WorkingSetChangeTracker workingSet{counters, {}};
  ItemTracker mfoItemTracker;
  FpeMarkForOfflineHandler mfo{*database,       *tree,      folderFetcher, mfoDownloader, *cache,
                               backgroundCache, mfoIpc,     engineMutex,   exitSignal,    *isMarkedForOffline,
                               handler,         workingSet, mfoItemTracker};
};

}  // namespace kiv::test
