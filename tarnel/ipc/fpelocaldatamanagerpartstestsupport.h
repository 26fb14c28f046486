// For the end-to-end tests of the File Provider local data manager: what the engine builds the
// manager from, over the content-cache surroundings of a test, with the test's IPC sender,
// downloader and process aggregator.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/path.hpp>
#include <memory>

#include "shared/logging/logcapture.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

// HOME (for the sync channels), the application-group container (for the extension's) and the
// folder of the cache and the database, made before anything that uses them.
struct LocalDataFolders {
  LogCapture log;
  ExtensionContainer container;
  TempDir dir;
};

// The cache over <folder>/cache (its policy's defaults), the background cache with its data
// files in the same folder (as the engine keeps them: adopting one moves no file), the event
// path, the handlers, a pruner that only counts and the trackers, all built at once;
// makeManager then builds the manager itself. The surroundings, the sender, the downloader and
// the process aggregator are made before and outlive these.
struct FpeLocalDataManagerParts {
  FpeLocalDataManagerParts(FpeCacheSurroundings& s, const boost::filesystem::path& folder, IpcSender& ipc,
                           Downloader& downloader, ProcessAggregator& processes)
      : surroundings(s),
        ipc(ipc),
        downloadScheduler(downloader),
        dependencies(std::make_shared<CacheFileDependencies>(folder / "cache", downloader, forwarder,
                                                             s.exitSignal, s.clock)),
        folderFetcher(ipc, 0, s.exitSignal, s.clock, processes, *s.tree, boost::chrono::seconds(300)),
        lastUsedTimeHandler(*s.database, s.clock, *s.tree, s.engineMutex, s.exitSignal),
        backgroundCache(folder / "cache", downloader, forwarder),
        workingSetChangeTracker(s.counters, {}),
        deleteTombstoneManager(*s.tree, {}, {}),
        reuploadedItemsTracker(*s.database, {}, s.exitSignal, ipc, s.clock),
        reimportTracker(*s.database, s.clock, ipc) {
    CheckableMutexLock lock(s.engineMutex);
    cache = std::make_unique<FpeCache>(dependencies, records, s.disk, s.engineMutex, *s.database,
                                       *s.isMarkedForOffline, s.clock, ipc, s.flush,
                                       FpeCachePolicyFixture::defaultOptions(), s.itemTracker, s.domain,
                                       s.stat, s.enumeratorTracker);
    forwarder.init(cache->getPolicy());
    factory = std::make_unique<FpeFleFactory>(*cache, s.counters, *s.isMarkedForOffline, shieldTracker);
    fleSender = std::make_unique<FpeFleSender>(*factory, *cache, *s.database, ipc);
    handler =
        std::make_unique<FpeDataModificationHandler>(*s.database, *cache, *s.tree, *factory, *fleSender, ipc,
                                                     s.exitSignal, s.engineMutex, s.clock, "instance");
    markForOfflineHandler = std::make_unique<QuietMarkForOfflineHandler>(
        *s.database, *s.tree, folderFetcher, downloader, *cache, backgroundCache, ipc, s.engineMutex,
        s.exitSignal, *s.isMarkedForOffline, *handler, workingSetChangeTracker, s.itemTracker);
    pruner = std::make_unique<CountingFolderPruner>(ipc, *s.database, s.clock, lastUsedTimeHandler, *s.tree,
                                                    *handler, s.engineMutex, s.exitSignal,
                                                    FolderPrunerConfiguration{});
  }
  // The handlers go first, and the cache stops its eviction thread, which takes the engine mutex,
  // with the mutex free.
  ~FpeLocalDataManagerParts() {
    markForOfflineHandler.reset();
    pruner.reset();
    cache.reset();
  }

  // With the engine mutex free.
  template <typename Manager>
  std::unique_ptr<Manager> makeManager() {
    FpeCacheSurroundings& s = surroundings;
    return std::make_unique<Manager>(ipc, *cache, *s.tree, *factory, *fleSender, s.engineMutex, folderFetcher,
                                     *handler, *s.database, s.clock, s.exitSignal, lastUsedTimeHandler,
                                     *markForOfflineHandler, *pruner, backgroundCache, fpeSender,
                                     workingSetChangeTracker, deleteTombstoneManager, s.counters,
                                     *s.isMarkedForOffline, reuploadedItemsTracker, reimportTracker);
  }

  FpeCacheSurroundings& surroundings;
  IpcSender& ipc;
  Downloader& downloadScheduler;
  CacheFreeSpaceCheckerForwarder forwarder;
  std::shared_ptr<CacheFileDependencies> dependencies;
  InodeIdToCacheFileMap records;
  std::unique_ptr<FpeCache> cache;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  std::unique_ptr<FpeFleFactory> factory;
  std::unique_ptr<FpeFleSender> fleSender;
  std::unique_ptr<FpeDataModificationHandler> handler;
  FolderFetcher folderFetcher;
  LastUsedTimeHandler lastUsedTimeHandler;
  std::unique_ptr<QuietMarkForOfflineHandler> markForOfflineHandler;
  std::unique_ptr<CountingFolderPruner> pruner;
  BackgroundCache backgroundCache;
  std::shared_ptr<FpeSenderImpl> fpeSender = std::make_shared<FpeSenderImpl>(surroundings.exitSignal);
  WorkingSetChangeTracker workingSetChangeTracker;
  DeleteTombstoneManager deleteTombstoneManager;
  FpeReuploadedItemsTracker reuploadedItemsTracker;
  ReimportTracker reimportTracker;
};

}  // namespace kiv::test
