// For the tests of the cache policies and the unsynced-data cleaner: a disk whose free space the
// test sets, a domain and a sender that record what they are asked, and a real File Provider
// content cache (with its policy) over a temporary cache folder, a real tarnelfs.db and a small
// file tree.
#pragma once

#include <sys/stat.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecache_benchsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy.h"
#include "tarnel/fpe/domain/enumeratortracker.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/randomnumwrapper.h"
#include "tarnel/runtime/statwrapperinterface.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

constexpr std::uint64_t kGiB = 1ULL << 30;

// Free space as the test sets it; counts the queries and fails them while told to.
class FakeDiskUtils : public DiskUtils {
 public:
  std::uint64_t getFreeSpace(const boost::filesystem::path& path) const override {
    ++queries;
    queried = path;
    if (fail) {
      throw boost::filesystem::filesystem_error(
          "statvfs", path, boost::system::errc::make_error_code(boost::system::errc::io_error));
    }
    return freeSpace;
  }

  std::uint64_t freeSpace = 100 * kGiB;
  bool fail = false;
  mutable int queries = 0;
  mutable boost::filesystem::path queried;
};

// Records the system evictions it is asked for (and whether the engine mutex was held then);
// fails those of the inodes in `failing`. The other operations are NullFpeDomain's.
class EvictionRecordingDomain : public NullFpeDomain {
 public:
  void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) override {
    ++calls;
    evicted.push_back(inodeId);
    timeouts.push_back(timeout);
    engineMutexHeld.push_back(engineMutex != nullptr && isTaken(*engineMutex));
    if (failing.count(inodeId) != 0) {
      KIV_THROW(FpeFailedToEvictFileException() << exceptionInodeIdObject(inodeId.get()));
    }
  }

  // The engine mutex of the fixture, to see whether evictions run with it released.
  CheckableMutex* engineMutex = nullptr;
  // Read the vectors only while no eviction pass runs; `calls` at any time.
  std::atomic<int> calls{0};
  std::vector<InodeId> evicted;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<bool> engineMutexHeld;
  std::set<InodeId> failing;
};

class CountingFlush : public FlushUnwrittenDBChanges {
 public:
  void flushDBChanges() override {
    ++flushes;
    if (onFlush) {
      onFlush();
    }
  }
  std::atomic<int> flushes{0};
  std::function<void()> onFlush;  // runs inside the flush, on the flushing thread
};

// What the engine builds around the content cache besides its records, its downloader and its
// sender, over a folder that must outlive it: a real tarnelfs.db in <root>/data with its logs in
// <root>/logs, a file tree holding only its root with the offline check over it, and recording
// doubles of the other collaborators.
struct FpeCacheSurroundings {
  explicit FpeCacheSurroundings(const boost::filesystem::path& root, bool freshInstallAllowed = true)
      : database(std::make_unique<FpeDatabase>(counters, (root / "data" / "tarnelfs.db").string(),
                                               (root / "logs").string(), clock, freshInstallAllowed,
                                               exitSignal, engineMutex)) {
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    tree = std::make_unique<FileTreeManager>(std::make_unique<FileTree>(counters, nodes));
    isMarkedForOffline = std::make_unique<IsMarkedForOffline>(*tree);
  }

  ExitSignal exitSignal;
  ManualSystemClock clock;
  CheckableMutex engineMutex;
  std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
  std::unique_ptr<FpeDatabase> database;
  std::unique_ptr<FileTreeManager> tree;
  std::unique_ptr<IsMarkedForOffline> isMarkedForOffline;
  FakeDiskUtils disk;
  CountingFlush flush;
  ItemTracker itemTracker;
  EvictionRecordingDomain domain;
  PlainStat stat;
  FirstRandom random;
  EnumeratorTrackerImpl enumeratorTracker{random};
};

// A fixture's folder and the capture of its log records, made before anything is built in the
// folder and gone after it.
struct LoggedTempDir {
  LogCapture logs{logging::Level::debug};
  TempDir dir;
};

// A content cache as the engine builds it, with its FpeCachePolicy. The records are made
// before the cache (as the start-up load makes them) with addCachedFile, then build() makes
// the cache. Files live directly under the root. The fixture's lock holds the engine-wide
// mutex except while a test releases it. Its log capture is made first and goes last, so that
// it outlives the eviction thread, which logs whenever it gets to.
struct FpeCachePolicyFixture : LoggedTempDir, FpeCacheSurroundings {
  // 25 GiB upper, 1 GiB lower bound, half the free space, 1 GiB minimum free, evictions every
  // 300 s, contents older than 30 days evicted.
  static CachePolicyOptions defaultOptions() {
    return CachePolicyOptions(25 * kGiB, kGiB, 0.5, kGiB, std::chrono::seconds(300),
                              std::chrono::seconds(30 * 86400));
  }

  explicit FpeCachePolicyFixture(CachePolicyOptions policyOptions = defaultOptions())
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        options(policyOptions),
        dependencies(
            std::make_shared<CacheFileDependencies>(cacheDir(), downloader, forwarder, exitSignal, clock)) {
    domain.engineMutex = &engineMutex;
  }

  ~FpeCachePolicyFixture() {
    // The cache stops its eviction thread, which takes the engine mutex: not while holding it.
    if (lock.owns_lock()) {
      lock.unlock();
    }
    cache.reset();
  }

  boost::filesystem::path cacheDir() const {
    return boost::filesystem::path((dir.path() / "cache").string());
  }

  // A file under the root with a record of `size` bytes of which `cached` are downloaded (and
  // written to its data file), aged `age`; its row is in the cachefiles table. Without
  // `inMemory` only the row and the data file exist, as after a record was lost.
  FSFilePtr addCachedFile(const std::string& name, std::uint64_t size, std::uint64_t cached, std::int64_t age,
                          bool inMemory = true) {
    FSFilePtr file = tree->addFile(tree->getFileTree().getRootFolder(), name, {});
    IntervalSet intervals;
    if (cached != 0) {
      intervals.add(Interval::right_open(0, cached));
    }
    auto record =
        std::make_shared<FpeCacheFile>(dependencies, file->getInodeId(), "data-" + name, size, intervals);
    record->setAge(age);
    boost::filesystem::create_directories(cacheDir());
    std::ofstream((cacheDir() / ("data-" + name)).string(), std::ios::binary) << std::string(cached, 'x');
    database->insert(*file, record);
    if (inMemory) {
      records[file->getInodeId()] = record;
    }
    return file;
  }

  FpeCache& build() {
    cache = std::make_unique<FpeCache>(dependencies, records, disk, engineMutex, *database,
                                       *isMarkedForOffline, clock, sender, flush, options, itemTracker,
                                       domain, stat, enumeratorTracker);
    forwarder.init(cache->getPolicy());
    return *cache;
  }

  FpeCachePolicy& policy() { return static_cast<FpeCachePolicy&>(cache->getPolicy()); }

  // Where the records logged from now on begin, and how many of them hold `part`.
  std::size_t logMark() const { return logs.records().size(); }
  int logCount(const std::string& part, std::size_t from = 0,
               logging::Level atLeast = logging::Level::trace) const {
    const auto all = logs.records();
    int n = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
      n += all[i].level >= atLeast && all[i].text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The items the system holds, as the extension's first complete report gives them.
  void materialize(const std::vector<InodeId>& items) { enumeratorTracker.update(items, {}, true); }

  CheckableMutexLock lock{engineMutex};
  CachePolicyOptions options;
  RecordingDownloader downloader;
  CacheFreeSpaceCheckerForwarder forwarder;
  std::shared_ptr<CacheFileDependencies> dependencies;
  MetricRecordingIpcSender sender;
  InodeIdToCacheFileMap records;
  std::unique_ptr<FpeCache> cache;
};

}  // namespace kiv::test
