// Makes the system re-read the items marked for offline use that the item tracker holds, so that
// it materialises them: each gets a new metadata version, a working-set change and an enumerator
// signal, and is tried at most three times.
#pragma once

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/model/filetree/syncediteminfo.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class AppOptions;
class ExitSignal;
class FileTreeManager;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeUtils;
class IpcSender;
class ItemTracker;
class MacFSNode;
class MacFpeNotifier;
class PeriodicTaskThread;
class WorkingSetChangeTracker;

// The check runs on the periodic thread "mfo item tracker" and takes the engine-wide mutex only
// to look each item up; the writes and the signals run one item at a time, in the order
// scheduled, on the executor "check mfo item tracker", which holds the mutex for the unit of
// work and releases it before signalling. checkItemTracker and
// incrementMetadataVersionAndSignalSystem take the mutex themselves: their callers must not hold
// it, nor may the monitor be destroyed while it is held. The exit signal stops both threads;
// tasks still queued then never run and their items stay tracked. Every reference must outlive
// the monitor.
class ItemTrackerMonitor {
 public:
  // An item taken from the tracker with this many failed attempts is given up.
  static constexpr std::uint64_t kMaxAttempts = 3;

  ItemTrackerMonitor(ItemTracker& tracker, FileTreeManager& fileTreeManager, IpcSender& ipcSender,
                     FpeUtils& fpeUtils, const AppOptions& appOptions, CheckableMutex& engineMutex,
                     ExitSignal& exitSignal, FpeDataModificationHandler& dataModificationHandler,
                     std::shared_ptr<MacFpeNotifier> notifier,
                     WorkingSetChangeTracker& workingSetChangeTracker, FpeDatabase& database);
  ~ItemTrackerMonitor();
  ItemTrackerMonitor(const ItemTrackerMonitor&) = delete;
  ItemTrackerMonitor& operator=(const ItemTrackerMonitor&) = delete;

  // Starts (or replaces) the periodic thread; its first check comes one interval later.
  void startMonitoringItemTracker(const boost::chrono::milliseconds& interval);
  // Works off the tracker's queue: schedules the re-read of each item still in the tree that
  // needs one, gives up (with a metric) those out of attempts and leaves the others tracked but
  // unqueued. Does not wait for the scheduled work; an interruption ends it before the next
  // item is taken.
  void checkItemTracker();
  // Folders always; files unless they are online-only documents or symbolic links, which the
  // system never materialises. The caller holds the engine-wide mutex.
  bool isTriggerReadFromSystemNeeded(const MacFSNode& node) const;
  // In one unit of work bumps the node's metadata version and records it as a working-set
  // change, then signals its enumerator. Nothing for an empty node or one deleted from the tree
  // since it was looked up. Failures of the unit of work undo it and reach the caller, as do
  // those of the signal.
  void incrementMetadataVersionAndSignalSystem(InodeId inodeId, const std::shared_ptr<MacFSNode>& node);

 private:
  // Stops and joins the periodic thread, if one runs.
  void stopThread();
  // One item on the executor: success and unexpected failures end its tracking; a time-out or
  // failure of the system queues it again with one attempt more.
  void triggerReadFromSystem(const SyncedItemInfo& item, const std::shared_ptr<MacFSNode>& node);

  ItemTracker& tracker_;
  FileTreeManager& fileTreeManager_;
  IpcSender& ipcSender_;
  FpeUtils& fpeUtils_;
  const std::string productName_;
  CheckableMutex& engineMutex_;
  ExitSignal& exitSignal_;
  FpeDataModificationHandler& dataModificationHandler_;
  const std::shared_ptr<MacFpeNotifier> notifier_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  FpeDatabase& database_;
  TaskExecutor executor_;
  // Guards thread_, which the thread's own task reads: the handle is set under it, so the
  // task's first look waits until the handle is in place.
  Mutex threadMutex_;
  std::unique_ptr<PeriodicTaskThread> thread_ KIV_GUARDED_BY(threadMutex_);
};

}  // namespace kiv
