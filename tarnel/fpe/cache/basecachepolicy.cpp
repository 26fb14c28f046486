/*
 * Decides whether the cache may take more bytes and runs the periodic eviction that shrinks it.
 * Writes are checked against a free-space checker, while a background thread repeatedly calls
 * evictIfNecessary, which flushes pending database changes, evicts and logs the sizes. The engine
 * mutex guards cache state and a second mutex guards only the thread pointer; where both are
 * needed, the engine mutex is taken first.
 */
#include "tarnel/fpe/cache/basecachepolicy.h"

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <boost/filesystem/exception.hpp>
#include <gsl/gsl>
#include <sstream>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/runtime/fmt.h"
#include "tarnel/runtime/periodictaskthread.h"

namespace kiv {

// Construction does not start the eviction thread; startEvictionThreadIfNotRunning has to be
// called for that.
BaseCachePolicy::BaseCachePolicy(ExitSignal& exitSignal, FpeCache& cache, const DiskUtils& diskUtils,
                                 CheckableMutex& mutex, FpeDatabase& database,
                                 IsMarkedForOffline& isMarkedForOffline, SystemClock& clock,
                                 IpcSender& ipcSender, FlushUnwrittenDBChanges& flushUnwrittenDBChanges,
                                 const CachePolicyOptions& options)
    : engineMutex_(mutex),
      cache_(cache),
      database_(database),
      isMarkedForOffline_(isMarkedForOffline),
      clock_(clock),
      ipcSender_(ipcSender),
      flushUnwrittenDBChanges_(flushUnwrittenDBChanges),
      exitSignal_(exitSignal),
      options_(options),
      freeSpaceChecker_(cache.getCacheDir(), diskUtils, clock, options.getMinFreeSpaceAvailable()) {
  KIV_LOG_INFO << "Cache lowerBound: " << fmt::prettySize(options_.getLowerBound())
               << ", upperBound: " << fmt::prettySize(options_.getUpperBound())
               << ", fractionOfFreeSpace: " << options_.getFractionOfFreeSpace()
               << ". Absolute minimum amount of free space to keep available at all costs: "
               << fmt::prettySize(options_.getMinFreeSpaceAvailable())
               << ", Cache Age:" << options_.getEvictCacheAgeInterval().count() << "s.";
}

BaseCachePolicy::~BaseCachePolicy() {
  // The thread's task captures this, so it must be stopped before the members it uses are
  // destroyed.
  stopEvictions();
}

bool BaseCachePolicy::canWriteToCache(std::uint64_t bytes) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return canWriteToLocation(bytes, freeSpaceChecker_);
}

bool BaseCachePolicy::canWriteToLocation(std::uint64_t bytes, FreeSpaceChecker& checker) {
  if (checker.canWrite(bytes, false)) {
    return true;
  }
  // A first refusal is not final: the eviction hook gets a chance to make room, then the check is
  // repeated, and only a second refusal denies the write.
  std::uint64_t freeSpace = checker.getFreeSpace(false);
  doPreWriteCacheEviction(freeSpace);
  if (checker.canWrite(bytes, true)) {
    return true;
  }
  KIV_LOG_INFO << "Free space on disk - bytesToWrite < absolute minimum disk space to leave ("
               << fmt::prettySize(checker.getFreeSpace(false)) << " - " << fmt::prettySize(bytes) << " < "
               << fmt::prettySize(options_.getMinFreeSpaceAvailable()) << "). So we deny the write.";
  return false;
}

void BaseCachePolicy::applyFreeSpaceDelta(std::int64_t delta) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  freeSpaceChecker_.applyFreeSpaceDelta(delta);
}

std::uint64_t BaseCachePolicy::getFreeSpaceForPolicy() const {
  return freeSpaceChecker_.getFreeSpace(false);
}

std::uint64_t BaseCachePolicy::getCacheCapacity() const {
  const double share = static_cast<double>(getFreeSpaceForPolicy()) * options_.getFractionOfFreeSpace();
  // Doubles at or beyond 2^64 do not convert; the upper bound caps them anyway.
  const std::uint64_t fromFreeSpace = share >= 18446744073709551616.0 ? options_.getUpperBound()
                                      : share > 0                     ? static_cast<std::uint64_t>(share)
                                                                      : 0;
  // The lower bound is applied last and so wins even when free space is scarce. With bounds of 1
  // GB and 10 GB and a fraction of 0.2, 20 GB free gives 4 GB, 100 GB free is capped at 10 GB, and
  // 2 GB free is raised from 0.4 GB to 1 GB.
  return std::max(options_.getLowerBound(), std::min(options_.getUpperBound(), fromFreeSpace));
}

std::string BaseCachePolicy::getCapacityStatsString(std::uint64_t totalCachedSize) const {
  std::ostringstream text;
  text << "Total amount in cache: " << fmt::prettySize(totalCachedSize)
       << ". Maximum cache capacity: " << fmt::prettySize(getCacheCapacity())
       << ", freeSpace: " << fmt::prettySize(getFreeSpaceForPolicy());
  return text.str();
}

// Does nothing at this level. canWriteToLocation passes its figure by reference but does not read
// it again afterwards.
void BaseCachePolicy::doPreWriteCacheEviction(std::uint64_t&) {}

void BaseCachePolicy::doCacheEviction(CheckableMutexLock& lock) {
  evictBasedOnAge(lock);
}

// Dirty data has changes that clearing would lose, and a running download is still filling the
// record. evictCacheFile does not repeat these tests, so ask here before calling it.
bool BaseCachePolicy::canEvict(const FpeCacheFile& file) const {
  if (file.hasDirtyData() || file.isCurrentlyBeingDownloaded()) {
    return false;
  }
  return !isCacheFileMarkedForOffline(file);
}

bool BaseCachePolicy::isCacheFileMarkedForOffline(const FpeCacheFile& file) const {
  return isMarkedForOffline_(file.getInodeId());
}

void BaseCachePolicy::startEvictionThreadIfNotRunning() {
  // Holding the mutex across the test and the creation keeps two simultaneous callers from
  // starting two threads.
  MutexLock guard(mutex_);
  if (evictionThread_) {
    return;
  }
  evictionThread_ = std::make_unique<PeriodicTaskThread>(
      [this] { evictIfNecessary(); }, boost::chrono::seconds(options_.getCacheEvictionInterval().count()),
      "cache eviction", exitSignal_, clock_);
}

// Without a running thread the request is dropped; it does not start one.
void BaseCachePolicy::triggerEvictIfNecessary() {
  MutexLock guard(mutex_);
  if (evictionThread_) {
    evictionThread_->runNow();
  }
}

// Must not be called with the engine mutex held, since a pass waiting for that mutex could then
// never finish and be joined. Moving the pointer out leaves it null, so a second call does nothing
// and a later start can create a new thread.
void BaseCachePolicy::stopEvictions() {
  // The thread is taken out under the mutex and stopped after it: a pass that is about to
  // record its start takes the same mutex, and joining it while holding that mutex would wait
  // forever.
  std::unique_ptr<PeriodicTaskThread> thread;
  {
    MutexLock guard(mutex_);
    thread = std::move(evictionThread_);
  }
  if (thread) {
    thread->stop();
  }
}

void BaseCachePolicy::evictIfNecessary() {
  CheckableMutexLock lock(engineMutex_);
  {
    MutexLock guard(mutex_);
    // stopEvictions may have taken the thread out while this pass was waiting for the engine
    // mutex, so the pointer can be null here.
    if (evictionThread_) {
      evictionThread_->updateLastRunTime();
    }
  }
  // Pending changes are written before sizes are read and files evicted, so the pass does not work
  // beside stale rows.
  flushUnwrittenDBChanges_.flushDBChanges();
  const std::uint64_t pre = getTotalCachedSize();
  KIV_LOG_INFO << "Pre capacity stats: " << getCapacityStatsString(pre);
  doCacheEviction(lock);
  const std::uint64_t post = getTotalCachedSize();
  if (post != pre) {
    KIV_LOG_INFO << "Post capacity stats: " << getCapacityStatsString(post);
  }
}

std::uint64_t BaseCachePolicy::evictCacheFile(FpeCacheFile& file) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  try {
    // The row is saved after the data is cleared and the age updated, so it records the evicted
    // state. If clearing throws a filesystem error, the age, database and free-space steps are all
    // skipped.
    const std::uint64_t released = file.clearData();
    file.updateAge();
    database_.update(file);
    applyFreeSpaceDelta(-gsl::narrow<std::int64_t>(released));
    KIV_LOG_INFO << "Cache file with inodeId: " << file.getInodeId()
                 << " and cache size: " << fmt::prettySize(released) << ", overall size: " << file.getSize()
                 << " successfully evicted.";
    return released;
  } catch (const boost::filesystem::filesystem_error& e) {
    KIV_LOG_WARNING << "Error deleting cache data: " << file.getCacheFilePath() << " : " << e.what();
    // Zero tells the caller that nothing was released, and the error stays here so one undeletable
    // file does not end the whole pass.
    return 0;
  }
}

}  // namespace kiv
