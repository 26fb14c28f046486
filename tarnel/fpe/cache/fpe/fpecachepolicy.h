// The File Provider engine's cache policy: the cache's size leaves out items marked for offline
// use, and eviction is by age alone, in the engine's cache first and then in the system's.
#pragma once

#include <vector>

#include "tarnel/fpe/cache/basecachepolicy.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FpeDomainBase;

class FpeCachePolicy : public BaseCachePolicy {
 public:
  // Starts the "cache eviction" thread as its last step. `domain` must outlive the policy.
  FpeCachePolicy(ExitSignal& exitSignal, FpeCache& cache, const DiskUtils& diskUtils, CheckableMutex& mutex,
                 FpeDatabase& database, IsMarkedForOffline& isMarkedForOffline, SystemClock& clock,
                 IpcSender& ipcSender, FlushUnwrittenDBChanges& flushUnwrittenDBChanges,
                 const CachePolicyOptions& options, FpeDomainBase& domain);
  ~FpeCachePolicy() override;

  // The downloaded extents of every record not marked for offline use. Engine mutex held.
  std::uint64_t getTotalCachedSize() const override;
  // Evicts the clean, materialized records older than the maximum age, oldest first, then asks
  // the system to evict the same items with the engine-wide mutex released.
  void evictBasedOnAge(CheckableMutexLock& lock) override;
  // One request per item, each waiting up to FpeDomainBase::evictionTimeout; a failure is
  // reported as a metric and the next item follows. Without the engine-wide mutex.
  void evictFromSystemCache(const std::vector<InodeId>& items);

 private:
  FpeDomainBase& domain_;
};

}  // namespace kiv
