// For the benchmarks of the content cache and of the managers over it, and the plain stand-ins
// the cache tests share with them: a timer, collaborators that pass straight to the system or
// do nothing, and the engine's File Provider cache over a real tarnelfs.db and a tree holding
// only its root. Free of the test framework, so that the benchmark programs can use it.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/basecachepolicy.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/enumeratortracker.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/randomnumwrapper.h"
#include "tarnel/runtime/statwrapperinterface.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv::test {

// How long `work` takes, in seconds of the steady clock.
inline double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NoFlush : public FlushUnwrittenDBChanges {
 public:
  void flushDBChanges() override {}
};

class PlainStat : public StatWrapperInterface {
 public:
  int wrappedStat(const char* path, struct stat* buffer) const override { return ::stat(path, buffer); }
};

class FirstRandom : public RandomNumWrapper {
 public:
  std::uint64_t getRandomNum(std::uint64_t) override { return 0; }
};

// The content cache as the engine builds it, asking the real disk for its free space, over a
// folder that outlives it: data files in <root>/cache, tarnelfs.db in <root> with its logs in
// <root>/logs. Events and metrics go to `ipc`. The lock holds the engine mutex from the start;
// the destructor lets it go before the cache stops its eviction thread, which takes it.
// The policy: 25 GiB upper, 1 GiB lower bound, half the free space, 1 GiB minimum free,
// evictions every 300 s, contents older than 30 days evicted.
struct FpeCacheBench {
  FpeCacheBench(const boost::filesystem::path& root, IpcSender& ipc)
      : dependencies(std::make_shared<CacheFileDependencies>(root / "cache", downloader, forwarder,
                                                             exitSignal, clock)),
        database(counters, (root / "tarnelfs.db").string(), (root / "logs").string(), clock, true, exitSignal,
                 engineMutex) {
    cache = std::make_unique<FpeCache>(
        dependencies, records, disk, engineMutex, database, isMarkedForOffline, clock, ipc, flush,
        CachePolicyOptions(25ULL << 30, 1ULL << 30, 0.5, 1ULL << 30, std::chrono::seconds(300),
                           std::chrono::seconds(30 * 86400)),
        itemTracker, domain, stat, enumeratorTracker);
    forwarder.init(cache->getPolicy());
  }
  ~FpeCacheBench() {
    if (lock.owns_lock()) {
      lock.unlock();
    }
    cache.reset();
  }
  FpeCacheBench(const FpeCacheBench&) = delete;
  FpeCacheBench& operator=(const FpeCacheBench&) = delete;

  ExitSignal exitSignal;
  ManualSystemClock clock;
  CheckableMutex engineMutex;
  RecordingDownloader downloader;
  CacheFreeSpaceCheckerForwarder forwarder;
  std::shared_ptr<CacheFileDependencies> dependencies;
  std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
  CheckableMutexLock lock{engineMutex};
  FpeDatabase database;
  InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
  FileTreeManager tree{std::make_unique<FileTree>(counters, nodes)};
  IsMarkedForOffline isMarkedForOffline{tree};
  DefaultDiskUtils disk;
  NoFlush flush;
  ItemTracker itemTracker;
  NullFpeDomain domain;
  PlainStat stat;
  FirstRandom random;
  EnumeratorTrackerImpl enumeratorTracker{random};
  InodeIdToCacheFileMap records;
  std::unique_ptr<FpeCache> cache;
};

}  // namespace kiv::test
