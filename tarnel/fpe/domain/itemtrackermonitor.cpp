/*
 * Makes the system read tracked items again. A periodic thread drains the tracker's queue, looks
 * each item up under the engine mutex and hands the suitable ones to an executor. The task raises
 * the node's metadata version in a transaction, then signals the system to enumerate the item.
 * Success ends the tracking, while a known failure queues the item again with a higher attempt
 * count until the limit is reached. A separate mutex guards only the periodic thread's handle.
 */
#include "tarnel/fpe/domain/itemtrackermonitor.h"

#include <boost/thread/thread.hpp>
#include <optional>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

ItemTrackerMonitor::ItemTrackerMonitor(ItemTracker& tracker, FileTreeManager& fileTreeManager,
                                       IpcSender& ipcSender, FpeUtils& fpeUtils, const AppOptions& appOptions,
                                       CheckableMutex& engineMutex, ExitSignal& exitSignal,
                                       FpeDataModificationHandler& dataModificationHandler,
                                       std::shared_ptr<MacFpeNotifier> notifier,
                                       WorkingSetChangeTracker& workingSetChangeTracker,
                                       FpeDatabase& database)
    : tracker_(tracker),
      fileTreeManager_(fileTreeManager),
      ipcSender_(ipcSender),
      fpeUtils_(fpeUtils),
      productName_(appOptions.getProductName()),
      engineMutex_(engineMutex),
      exitSignal_(exitSignal),
      dataModificationHandler_(dataModificationHandler),
      notifier_(std::move(notifier)),
      workingSetChangeTracker_(workingSetChangeTracker),
      database_(database),
      executor_("check mfo item tracker", exitSignal) {}

ItemTrackerMonitor::~ItemTrackerMonitor() {
  // The periodic check reaches the members through the object, so its thread has to end before any
  // of them is destroyed.
  stopThread();
}

void ItemTrackerMonitor::stopThread() {
  // Taken out under the mutex and joined after it: a run that is about to look at the handle
  // takes the same mutex, and joining it while holding that mutex would wait forever.
  std::unique_ptr<PeriodicTaskThread> thread;
  {
    MutexLock lock(threadMutex_);
    thread = std::move(thread_);
  }
  thread.reset();
}

void ItemTrackerMonitor::startMonitoringItemTracker(const boost::chrono::milliseconds& interval) {
  // The old thread ends before its replacement starts, so two checks never overlap.
  stopThread();
  // Held until the handle is stored: a check that starts at once waits for this mutex and then
  // sees the finished handle.
  MutexLock lock(threadMutex_);
  thread_ = std::make_unique<PeriodicTaskThread>([this] { checkItemTracker(); }, interval, "mfo item tracker",
                                                 exitSignal_);
}

void ItemTrackerMonitor::checkItemTracker() {
  {
    MutexLock lock(threadMutex_);
    // The handle is null once stopThread has taken it out, even though the last check may still be
    // running.
    if (thread_) {
      thread_->updateLastRunTime();
    }
  }
  KIV_LOG_DEBUG << "Running ItemTrackerMonitor";
  // Entries that failing tasks put back while this loop runs are taken up in the same run; later
  // ones wait for the next interval.
  while (!tracker_.empty()) {
    boost::this_thread::interruption_point();
    const std::optional<SyncedItemInfo> next = tracker_.getNextItem();
    if (!next) {
      // Another consumer emptied the queue between the two calls.
      break;
    }
    const SyncedItemInfo item = *next;
    const InodeId inodeId = item.getInodeId();
    try {
      KIV_LOG_INFO << "Processing inodeId: " << inodeId;
      // The count starts at 0 and grows by one with each retry, so a limit of 3, for instance,
      // would allow tries at counts 0, 1 and 2 and give up at 3. Giving up also ends the tracking,
      // so a later startTracking can queue the item afresh.
      if (item.getAttemptCount() >= kMaxAttempts) {
        KIV_LOG_ERROR << "Max attempts reached for inode: " << inodeId;
        metrics::sendMfoMaxReadAttemptsReachedMetrics(inodeId, ipcSender_);
        tracker_.stopTracking(inodeId);
        continue;
      }
      CheckableMutexLock lock(engineMutex_);
      const FSNodePtr node = fileTreeManager_.maybeGetNode(inodeId);
      // A missing or skipped item stays tracked, so that it is not queued again.
      if (node && isTriggerReadFromSystemNeeded(*node)) {
        // The task shares ownership of the node, which keeps the object alive but not its place in
        // the tree; the task therefore checks for deletion again under the mutex.
        executor_.pushTask([this, item, node] { triggerReadFromSystem(item, node); });
      }
    } catch (const boost::thread_interrupted&) {
      // Without this clause the catch-all below would swallow the interruption and the loop would
      // go on with the next item.
      throw;
    } catch (...) {
      KIV_LOG_ERROR << "Unknown error occurred when checking pre-requisites for inodeId: " << inodeId
                    << currentExceptionDiagnosticInformation();
    }
  }
}

bool ItemTrackerMonitor::isTriggerReadFromSystemNeeded(const MacFSNode& node) const {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Anything that is not a file is accepted here, so the name and symlink checks below apply to
  // files alone.
  if (!node.isFile()) {
    return true;
  }
  if (isOnlineFile(node.getName())) {
    KIV_LOG_INFO << "File with inode: " << node.getInodeId()
                 << " is an online-only file, skipping triggerReadFromSystem for this file";
    return false;
  }
  if (node.getIsSymlinkNode()) {
    KIV_LOG_INFO << "File with inode: " << node.getInodeId()
                 << " is a symlink file, skipping triggerReadFromSystem for this file";
    return false;
  }
  return true;
}

void ItemTrackerMonitor::triggerReadFromSystem(const SyncedItemInfo& item,
                                               const std::shared_ptr<MacFSNode>& node) {
  const InodeId inodeId = item.getInodeId();
  static constexpr const char* kRetryTail =
      ". Pushing syncedItemInfo to tracker and incrementing attempt count for inodeId: ";
  // Failures during shutdown are expected and not worth an error.
  const auto failureLevel = [this] {
    return exitSignal_.isExitTriggered() ? logging::Level::info : logging::Level::error;
  };
  try {
    incrementMetadataVersionAndSignalSystem(inodeId, node);
    // Reached only when the call above returns normally, which includes the case of a node deleted
    // in the meantime. Until then a startTracking for the same inode adds nothing.
    tracker_.stopTracking(inodeId);
  } catch (const FpeOperationTimeoutException&) {
    KIV_LOG_ERROR << "Timeout exception occurred: " << currentExceptionDiagnosticInformation() << kRetryTail
                  << inodeId;
    // The item is still in the tracked set, so the retry is its one new entry: an item taken with
    // count 0 returns to the back of the queue with count 1.
    tracker_.incrementAttemptCount(item);
  } catch (const FpeOperationFailedException&) {
    KIV_LOG(failureLevel()) << "Operation failed exception occurred: "
                            << currentExceptionDiagnosticInformation() << kRetryTail << inodeId;
    tracker_.incrementAttemptCount(item);
  } catch (const FpeFileDownloadStatusErrorException&) {
    KIV_LOG(failureLevel()) << "File download status check failed: "
                            << currentExceptionDiagnosticInformation() << kRetryTail << inodeId;
    tracker_.incrementAttemptCount(item);
  } catch (const boost::thread_interrupted&) {
    // The exit signal interrupted the wait for the system: the item stays tracked.
    throw;
  } catch (...) {
    KIV_LOG_ERROR << "Unknown error occurred when calling triggerReadFromSystem for inodeId: " << inodeId
                  << ", error: " << currentExceptionDiagnosticInformation();
    // Unlike the failures above, this one is not retried. The item is forgotten, so that a later
    // startTracking can queue it again from 0.
    tracker_.stopTracking(inodeId);
  }
}

void ItemTrackerMonitor::incrementMetadataVersionAndSignalSystem(InodeId inodeId,
                                                                 const std::shared_ptr<MacFSNode>& node) {
  KIV_LOG_INFO << "Update working set change tracker for itemInodeId: " << inodeId;
  {
    CheckableMutexLock lock(engineMutex_);
    // A node deleted since it was looked up may have been replaced under the same inode: writing
    // the old node's row would overwrite the new one's.
    if (!node || node->isDeleted()) {
      return;
    }
    // Declared after the lock, so that an undo runs with the mutex still held.
    TransactionsOnThread unitOfWork(database_);
    dataModificationHandler_.incrementFSNodeAttribute(*node, IncrementFSNodeAttributeTx::kMetadataVersion);
    dataModificationHandler_.updateWorkingSetChangeTracker(inodeId, workingSetChangeTracker_,
                                                           node->getParent(), false);
    // Leaving the block by an exception before this point skips the commit, so the version and the
    // working set change are kept together or not at all.
    unitOfWork.commit();
  }
  // Signalled after the commit, so an enumeration it causes can find the new version, and without
  // the engine mutex, since the call may block while the system confirms. If it throws, the commit
  // stands and a retry raises the version once more.
  notifier_->signalEnumeration(inodeId);
}

}  // namespace kiv
