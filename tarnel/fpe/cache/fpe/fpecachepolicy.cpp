#include "tarnel/fpe/cache/fpe/fpecachepolicy.h"

#include <boost/thread/thread.hpp>
#include <chrono>
#include <gsl/gsl>

#include "shared/logging/log.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

FpeCachePolicy::FpeCachePolicy(ExitSignal& exitSignal, FpeCache& cache, const DiskUtils& diskUtils,
                               CheckableMutex& mutex, FpeDatabase& database,
                               IsMarkedForOffline& isMarkedForOffline, SystemClock& clock,
                               IpcSender& ipcSender, FlushUnwrittenDBChanges& flushUnwrittenDBChanges,
                               const CachePolicyOptions& options, FpeDomainBase& domain)
    : BaseCachePolicy(exitSignal, cache, diskUtils, mutex, database, isMarkedForOffline, clock, ipcSender,
                      flushUnwrittenDBChanges, options),
      domain_(domain) {
  startEvictionThreadIfNotRunning();
}

FpeCachePolicy::~FpeCachePolicy() {
  // The thread calls this class's overrides: it must be gone before this part of the object.
  stopEvictions();
}

std::uint64_t FpeCachePolicy::getTotalCachedSize() const {
  KIV_ASSERT_MUTEX_HELD(getEngineMutex());
  std::uint64_t total = 0;
  getCache().forEachCacheFile([&](FpeCacheFile& file) {
    if (!isCacheFileMarkedForOffline(file)) {
      total += file.getCachedSizeFromIntervals();
    }
    return true;
  });
  return total;
}

void FpeCachePolicy::evictBasedOnAge(CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const std::int64_t cutoff = getClock().now() - getOptions().getEvictCacheAgeInterval().count();
  // The candidates are read in full before any record is written back: rows of a table that
  // changes while a statement walks it may be met twice or not at all.
  std::vector<InodeId> candidates;
  for (auto row = getDatabase().getCacheFileWithNoSizeConstraintOlderThan(
           std::chrono::sys_seconds(std::chrono::seconds(cutoff)));
       row; ++row) {
    candidates.push_back(*row);
  }

  std::vector<InodeId> evicted;
  FpeCache& cache = getCache();
  for (const InodeId inodeId : candidates) {
    boost::this_thread::interruption_point();
    // A row the content cache has no record for cannot be evicted; the other rows still can.
    if (!cache.hasCacheFile(inodeId)) {
      KIV_LOG_WARNING << "Skipping age eviction of inodeId: " << inodeId
                      << ", its cachefiles row has no cache file in memory";
      continue;
    }
    FpeCacheFile& file = cache.getCacheFileImpl(inodeId);
    if (!canEvict(file) || !cache.isMaterializedItem(inodeId)) {
      continue;
    }
    KIV_LOG_INFO << "About to evict cache file because of Age with inodeId: " << inodeId;
    evictCacheFile(file);
    evicted.push_back(inodeId);
    metrics::sendCacheEvictionMetrics(getIpcSender(), inodeId, metrics::CacheEvictionReason::Age);
  }

  // The engine mutex comes back before the caller's code runs again, also on an exception.
  lock.whileUnlocked([&] { evictFromSystemCache(evicted); });
}

void FpeCachePolicy::evictFromSystemCache(const std::vector<InodeId>& items) {
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(FpeDomainBase::evictionTimeout);
  for (const InodeId inodeId : items) {
    try {
      domain_.evictItemFromSystemCache(inodeId, timeout);
    } catch (const FpeFailedToEvictFileException& e) {
      metrics::sendSystemCacheEvictionFailureMetric(e, getIpcSender(), metrics::FpeEvictionType::LruEviction);
    }
    metrics::sendCacheEvictionMetrics(getIpcSender(), inodeId, metrics::CacheEvictionReason::Age);
  }
}

}  // namespace kiv
