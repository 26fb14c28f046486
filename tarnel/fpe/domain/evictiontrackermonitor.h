// Evicts from the system's cache the files of the eviction tracker whose downloads a security
// policy disabled, trying each file at most three times.
#pragma once

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "shared/threads/mutex.h"
#include "tarnel/model/filetree/syncediteminfo.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class ExitSignal;
class FpeDomainBase;
class FpeShieldDisabledDownloadsTracker;
class IpcSender;
class ItemTracker;
class PeriodicTaskThread;

// The check runs on the periodic thread "eviction tracker" and the evictions, one at a time in
// the order scheduled, on the executor "start eviction tracker thread"; neither takes the
// engine-wide mutex. The exit signal stops both threads; evictions still queued then never run
// and their files stay tracked. Every reference must outlive the monitor.
class EvictionTrackerMonitor {
 public:
  // A file taken from the tracker with this many failed attempts is dropped.
  static constexpr std::uint64_t kMaxAttempts = 3;

  EvictionTrackerMonitor(ItemTracker& evictionTracker, ExitSignal& exitSignal, IpcSender& ipcSender,
                         FpeDomainBase& domain, FpeShieldDisabledDownloadsTracker& shieldTracker);
  ~EvictionTrackerMonitor();
  EvictionTrackerMonitor(const EvictionTrackerMonitor&) = delete;
  EvictionTrackerMonitor& operator=(const EvictionTrackerMonitor&) = delete;

  // Starts (or replaces) the periodic thread; its first check comes one interval later.
  void startMonitoringEvictionTracker(const boost::chrono::milliseconds& interval);
  // Works off the tracker's queue: schedules the eviction of each file whose downloads are still
  // disabled and drops the others and those out of attempts. Does not wait for the evictions;
  // an interruption ends it before the next file is taken.
  void checkEvictionTracker();
  // One eviction: success or any failure but a failed eviction ends the tracking; a failed
  // eviction is reported and queued again with one attempt more.
  void shieldSystemCacheEviction(const SyncedItemInfo& item);

 private:
  // Stops and joins the periodic thread, if one runs.
  void stopThread();
  ItemTracker& evictionTracker_;
  ExitSignal& exitSignal_;
  IpcSender& ipcSender_;
  FpeDomainBase& domain_;
  FpeShieldDisabledDownloadsTracker& shieldTracker_;
  TaskExecutor executor_;
  // Guards thread_, which the thread's own task reads: the handle is set under it, so the
  // task's first look waits until the handle is in place.
  Mutex threadMutex_;
  std::unique_ptr<PeriodicTaskThread> thread_ KIV_GUARDED_BY(threadMutex_);
};

}  // namespace kiv
