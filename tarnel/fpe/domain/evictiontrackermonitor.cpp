/*
 * A periodic check drains the tracker's queue and hands eligible files to the executor, whose
 * tasks record each outcome in the same tracker. A failed eviction puts its file back in the
 * queue, so the check and the tasks form a loop that ends when the file is evicted, meets another
 * error, is no longer download-disabled or runs out of attempts. Restart and destruction both go
 * through stopThread().
 */
#include "tarnel/fpe/domain/evictiontrackermonitor.h"

#include <boost/thread/thread.hpp>
#include <chrono>

#include "shared/logging/log.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

EvictionTrackerMonitor::EvictionTrackerMonitor(ItemTracker& evictionTracker, ExitSignal& exitSignal,
                                               IpcSender& ipcSender, FpeDomainBase& domain,
                                               FpeShieldDisabledDownloadsTracker& shieldTracker)
    : evictionTracker_(evictionTracker),
      exitSignal_(exitSignal),
      ipcSender_(ipcSender),
      domain_(domain),
      shieldTracker_(shieldTracker),
      executor_("start eviction tracker thread", exitSignal) {}

EvictionTrackerMonitor::~EvictionTrackerMonitor() {
  // Ends the periodic thread while the members its task uses, such as the mutex and the executor,
  // still exist.
  stopThread();
}

void EvictionTrackerMonitor::stopThread() {
  // Taken out under the mutex and joined after it: a run that is about to look at the handle
  // takes the same mutex, and joining it while holding that mutex would wait forever.
  std::unique_ptr<PeriodicTaskThread> thread;
  {
    MutexLock lock(threadMutex_);
    thread = std::move(thread_);
  }
  thread.reset();
}

void EvictionTrackerMonitor::startMonitoringEvictionTracker(const boost::chrono::milliseconds& interval) {
  // The old thread ends before its replacement starts, so two checks never overlap.
  stopThread();
  MutexLock lock(threadMutex_);
  thread_ = std::make_unique<PeriodicTaskThread>([this] { checkEvictionTracker(); }, interval,
                                                 "eviction tracker", exitSignal_);
}

void EvictionTrackerMonitor::checkEvictionTracker() {
  {
    MutexLock lock(threadMutex_);
    // The handle is null when stopThread() has already taken it out, or when the check is called
    // directly with no periodic thread.
    if (thread_) {
      thread_->updateLastRunTime();
    }
  }
  KIV_LOG_DEBUG << "Running EvictionTrackerMonitor";
  // Evictions run alongside this loop, so a file that fails quickly can be queued again and taken
  // a second time within the same check.
  while (!evictionTracker_.empty()) {
    boost::this_thread::interruption_point();
    const std::optional<SyncedItemInfo> next = evictionTracker_.getNextItem();
    if (!next) {
      // Another consumer emptied the queue between the two calls.
      break;
    }
    const SyncedItemInfo item = *next;
    const InodeId inodeId = item.getInodeId();
    KIV_LOG_INFO << "Processing inodeId: " << inodeId;
    // Counts 0, 1 and 2 lead to an eviction. The third failure raises the count to 3, and the file
    // is dropped here when next taken, without a fourth try.
    if (item.getAttemptCount() >= kMaxAttempts) {
      KIV_LOG_ERROR << "Max attempts reached for inode: " << inodeId;
      evictionTracker_.stopTracking(inodeId);
      continue;
    }
    if (shieldTracker_.isDownloadDisabledFor(inodeId)) {
      try {
        KIV_LOG_INFO << "Scheduling task for evicting cache from system for inodeId: " << inodeId;
        // The item is captured by copy because the task may run after this iteration, or the whole
        // check, has ended.
        executor_.pushTask([this, item] { shieldSystemCacheEviction(item); });
      } catch (...) {
        // If scheduling failed, no task will settle this file, so its tracking ends here.
        evictionTracker_.stopTracking(inodeId);
        KIV_LOG_ERROR << "Unknown error occurred when checking pre-requisites for eviction of inodeId: "
                      << inodeId << currentExceptionDiagnosticInformation();
      }
    } else {
      KIV_LOG_ERROR << "InodeId is no longer shield disabled: " << inodeId;
      evictionTracker_.stopTracking(inodeId);
    }
  }
}

void EvictionTrackerMonitor::shieldSystemCacheEviction(const SyncedItemInfo& item) {
  const InodeId inodeId = item.getInodeId();
  try {
    domain_.evictItemFromSystemCache(
        inodeId, std::chrono::duration_cast<std::chrono::milliseconds>(FpeDomainBase::evictionTimeout));
    evictionTracker_.stopTracking(inodeId);
  } catch (const FpeFailedToEvictFileException& e) {
    KIV_LOG_ERROR << "Failed to evict system cache for inodeId: " << inodeId
                  << currentExceptionDiagnosticInformation();
    metrics::sendSystemCacheEvictionFailureMetric(e, ipcSender_,
                                                  metrics::FpeEvictionType::ShieldRemoteEditMfo);
    // Queues the file again rather than retrying at once; the attempt limit is applied when
    // checkEvictionTracker() next takes it.
    evictionTracker_.incrementAttemptCount(item);
  } catch (const boost::thread_interrupted&) {
    // Needs its own handler ahead of the general one, which would swallow the interruption and
    // drop the file. Rethrowing leaves it tracked and lets the interruption reach the executor.
    throw;
  } catch (...) {
    KIV_LOG_ERROR << "Unknown error occurred while evicting from system cache: " << inodeId
                  << currentExceptionDiagnosticInformation();
    // Only a failed eviction is worth a retry; an unknown error ends the tracking at the first
    // occurrence.
    evictionTracker_.stopTracking(inodeId);
  }
}

}  // namespace kiv
