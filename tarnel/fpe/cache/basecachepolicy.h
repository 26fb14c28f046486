// The cache policy: decides whether the cache may grow by so many bytes against the free space
// on its volume, and runs the periodic "cache eviction" pass whose choice of files a flavour
// supplies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/fpe/cache/freespacechecker.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class DiskUtils;
class ExitSignal;
class FlushUnwrittenDBChanges;
class FpeCache;
class FpeCacheFile;
class FpeDatabase;
class IpcSender;
class IsMarkedForOffline;
class PeriodicTaskThread;
class SystemClock;

// Every referenced object must outlive the policy. The cache and the free-space account are
// used with the engine-wide mutex held; the policy's own mutex guards only the eviction thread.
class BaseCachePolicy : public CacheFreeSpaceChecker, private NonCopyable {
 public:
  // Does not start the eviction thread, and does not call into `cache` beyond its cache
  // directory (the cache may still be under construction).
  BaseCachePolicy(ExitSignal& exitSignal, FpeCache& cache, const DiskUtils& diskUtils, CheckableMutex& mutex,
                  FpeDatabase& database, IsMarkedForOffline& isMarkedForOffline, SystemClock& clock,
                  IpcSender& ipcSender, FlushUnwrittenDBChanges& flushUnwrittenDBChanges,
                  const CachePolicyOptions& options);

  // Whether the cache may grow by `bytes`; a refusal is tested again on a fresh measurement.
  bool canWriteToCache(std::uint64_t bytes) override;
  // Stops the eviction thread if stopEvictions() has not.
  ~BaseCachePolicy() override;
  // Bytes the policy counts as cached.
  virtual std::uint64_t getTotalCachedSize() const = 0;
  virtual std::uint64_t getFreeSpaceForPolicy() const;
  // Not while the file holds local changes, is being downloaded or is marked for offline use.
  virtual bool canEvict(const FpeCacheFile& file) const;
  // One age-based pass; `lock` holds the engine-wide mutex on entry and on return.
  virtual void evictBasedOnAge(CheckableMutexLock& lock) = 0;
  // Called before a refused write is tested again on a fresh measurement; may free space.
  virtual void doPreWriteCacheEviction(std::uint64_t& freeSpace);
  virtual void doCacheEviction(CheckableMutexLock& lock);

  bool canWriteToLocation(std::uint64_t bytes, FreeSpaceChecker& checker);
  // Bytes newly written to the cache as a positive delta, bytes released as a negative one.
  void applyFreeSpaceDelta(std::int64_t delta);

  // The capacity reported in the statistics: the share of free space, within the bounds.
  std::uint64_t getCacheCapacity() const;
  std::string getCapacityStatsString(std::uint64_t totalCachedSize) const;

  // Thread control, from any thread. stopEvictions waits for a running pass to end: not from
  // the eviction thread itself, and not while holding the engine-wide mutex, which a pass takes.
  void startEvictionThreadIfNotRunning();
  void triggerEvictIfNecessary();
  void stopEvictions();
  // One eviction pass; takes the engine-wide mutex itself.
  void evictIfNecessary();

  // Drops the file's downloaded contents, renews its age and stores the record; returns the
  // bytes released. A file-system error is logged and counts as 0 bytes. Engine mutex held.
  std::uint64_t evictCacheFile(FpeCacheFile& file);
  bool isCacheFileMarkedForOffline(const FpeCacheFile& file) const;

  const CachePolicyOptions& getOptions() const { return options_; }

 protected:
  CheckableMutex& getEngineMutex() const { return engineMutex_; }
  FpeCache& getCache() const { return cache_; }
  FpeDatabase& getDatabase() const { return database_; }
  SystemClock& getClock() const { return clock_; }
  IpcSender& getIpcSender() const { return ipcSender_; }
  ExitSignal& getExitSignal() const { return exitSignal_; }

 private:
  CheckableMutex& engineMutex_;
  FpeCache& cache_;
  FpeDatabase& database_;
  IsMarkedForOffline& isMarkedForOffline_;
  Mutex mutex_;
  SystemClock& clock_;
  IpcSender& ipcSender_;
  FlushUnwrittenDBChanges& flushUnwrittenDBChanges_;
  ExitSignal& exitSignal_;
  CachePolicyOptions options_;
  FreeSpaceChecker freeSpaceChecker_;
  std::unique_ptr<PeriodicTaskThread> evictionThread_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
