/*
 * Works off two inode queues, one for marking and one for unmarking, as tasks on a single
 * executor. Callers holding the engine mutex fill a queue and push a task; the task takes the
 * mutex itself and handles everything queued by then, so a later task may find its queue empty. A
 * marking run gathers the files of folders that are still marked and then asks the subclass to
 * download them, while an unmarking run cancels downloads and deletes background-cache copies. The
 * engine mutex guards both queues and the metrics thread pointer. A separate periodic thread reads
 * totals from the database and sends them as metrics.
 */
#include "tarnel/fpe/manager/basemarkforofflinehandler.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <string>

#include "download_error_reason_enums.h"
#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachedeletetx.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/fmt.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metricsender.h"

namespace kiv {
namespace {

constexpr std::chrono::seconds kCacheReadyTimeout{30};
constexpr char kMetricsModule[] = "MarkForOfflineHandler";

// Runs one step of a processing loop: a node gone meanwhile is no error, an interruption ends
// the task, anything else is logged and the loop goes on.
template <class Step>
void runStep(InodeId inodeId, Step&& step) {
  try {
    step();
  } catch (const NodeNotFoundException&) {
  } catch (const boost::thread_interrupted&) {
    // Needs its own handler ahead of the catch-all, which would otherwise log the interruption and
    // let the loop run on after a stop request.
    throw;
  } catch (...) {
    KIV_LOG_WARNING << "Failed to process inodeId: " << inodeId << " "
                    << currentExceptionDiagnosticInformation();
  }
}

MetricData countMetric(const std::string& name, std::int64_t value) {
  // The measured number travels as text in the NUMERIC_VALUE field, while the numeric argument
  // stays 1: 12 folders are sent as 1 with the field "12".
  return MetricData(kMetricsModule, name, MetricType::COUNT, 1, {},
                    {{MetricField::NUMERIC_VALUE, std::to_string(value)}});
}

}  // namespace

void BaseMarkForOfflineHandler::InodeQueue::pushBackIfAbsent(InodeId inodeId) {
  // An inode already queued keeps its place: pushing 5, 7 and 5 again leaves 5, 7.
  if (contains(inodeId)) {
    return;
  }
  order_.push_back(inodeId);
  // A std::list iterator stays valid while other elements come and go, so the map can hold it and
  // removal needs no search through the list.
  positions_.emplace(inodeId, std::prev(order_.end()));
}

void BaseMarkForOfflineHandler::InodeQueue::remove(InodeId inodeId) {
  const auto found = positions_.find(inodeId);
  if (found == positions_.end()) {
    return;
  }
  // The list element goes first, because its iterator is stored in the map entry erased next.
  order_.erase(found->second);
  positions_.erase(found);
}

void BaseMarkForOfflineHandler::InodeQueue::clear() {
  order_.clear();
  positions_.clear();
}

BaseMarkForOfflineHandler::BaseMarkForOfflineHandler(FpeDatabase& database, FileTreeManager& fileTreeManager,
                                                     FolderFetcher& folderFetcher, Downloader& downloader,
                                                     FpeCache& cache, BackgroundCache& backgroundCache,
                                                     IpcSender& ipcSender, CheckableMutex& engineMutex,
                                                     ExitSignal& exitSignal,
                                                     IsMarkedForOffline& isMarkedForOffline)
    : database_(database),
      exitSignal_(exitSignal),
      fileTreeManager_(fileTreeManager),
      folderFetcher_(folderFetcher),
      downloader_(downloader),
      cache_(cache),
      backgroundCache_(backgroundCache),
      ipcSender_(ipcSender),
      engineMutex_(engineMutex),
      isMarkedForOffline_(isMarkedForOffline),
      executor_("MarkForOffline", exitSignal) {}

BaseMarkForOfflineHandler::~BaseMarkForOfflineHandler() {
  // Tasks use the queues and call virtual methods, so they must have ended before the members go.
  // For a subclass this is a second stop: its own destructor has to make the first, as its
  // overrides no longer exist here.
  stopProcessing();
}

void BaseMarkForOfflineHandler::stopProcessing() {
  // Waits for a running task. The processing tasks and the metrics run lock the engine mutex, so a
  // caller holding it here would deadlock.
  executor_.stop(true);
  if (metricsThread_) {
    metricsThread_->stop(true);
  }
}

void BaseMarkForOfflineHandler::queueNodesForProcessing(const std::vector<InodeId>& inodes, bool mark) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // The latest request wins: if inode 9 waits in unmarkQueue_ and is now marked, it moves to
  // markQueue_, and the unmarking task already scheduled no longer sees it.
  InodeQueue& target = mark ? markQueue_ : unmarkQueue_;
  InodeQueue& other = mark ? unmarkQueue_ : markQueue_;
  for (const InodeId inodeId : inodes) {
    target.pushBackIfAbsent(inodeId);
    other.remove(inodeId);
  }
  if (mark) {
    executor_.pushTask([this] { processMarkForOfflineNodes(); });
  } else {
    executor_.pushTask([this] { processUnMarkForOfflineNodes(); });
  }
  // Pushed after the unmarking task, so the eviction check runs once that task has cancelled
  // downloads and deleted copies.
  triggerCacheEviction(mark);
}

void BaseMarkForOfflineHandler::triggerCacheEviction(bool mark) {
  if (mark) {
    return;
  }
  // Unlike the two processing tasks, this one does not take the engine mutex before calling the
  // cache.
  executor_.pushTask([this] { cache_.triggerEvictCacheIfNecessary(); });
}

void BaseMarkForOfflineHandler::checkInitialMarkedForOfflineNodes(
    const std::map<bool, std::vector<InodeId>>& initial) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // An inode listed under both keys ends up only in markQueue_, because the entry for true comes
  // second and removes it from the other queue. The mutex is held throughout, so no task sees the
  // state in between.
  for (const auto& [mark, inodes] : initial) {
    queueNodesForProcessing(inodes, mark);
  }
}

void BaseMarkForOfflineHandler::processMarkForOfflineNodes() {
  CheckableMutexLock lock(engineMutex_);
  // The wait may release the mutex, so the queue is read only afterwards and includes nodes added
  // meanwhile. Only Exiting ends the run, with the queue left intact; any other result, a timeout
  // included, goes on.
  const CacheReadyResult ready = cache_.checkCacheReady(lock, kCacheReadyTimeout);
  if (ready == CacheReadyResult::Exiting) {
    return;
  }
  KIV_LOG_DEBUG << "Processing " << markQueue_.size() << " nodes"
                << " (cache status: " << static_cast<int>(ready) << ")";
  std::vector<InodeId> files;
  for (const InodeId inodeId : markQueue_.items()) {
    runStep(inodeId, [&] {
      const std::vector<InodeId> found = processMarkForOfflineForNode(inodeId);
      files.insert(files.end(), found.begin(), found.end());
    });
    // An interruption leaves by exception before clear(), so the queue keeps all its entries, even
    // those already handled.
    boost::this_thread::interruption_point();
  }
  // All folders are expanded and the queue is emptied before the first download is requested, so
  // the second loop depends only on the local list.
  markQueue_.clear();
  for (const InodeId inodeId : files) {
    runStep(inodeId, [&] { startMFODownloadForFileIfRequired(inodeId, DownloadReason::MFO_INITIAL, lock); });
  }
}

void BaseMarkForOfflineHandler::processUnMarkForOfflineNodes() {
  CheckableMutexLock lock(engineMutex_);
  KIV_LOG_DEBUG << "Processing  " << unmarkQueue_.size() << " folders";
  for (const InodeId inodeId : unmarkQueue_.items()) {
    runStep(inodeId, [&] { processUnMarkForOfflineForNode(inodeId); });
    boost::this_thread::interruption_point();
  }
  unmarkQueue_.clear();
}

std::vector<InodeId> BaseMarkForOfflineHandler::processMarkForOfflineForNode(InodeId inodeId) {
  KIV_LOG_DEBUG << "Processing InodeId: " << inodeId;
  const FSFolderPtr folder = fileTreeManager_.getFolder(inodeId);
  std::vector<InodeId> files;
  // The queue records only that a change was requested; the current mark decides. A folder
  // unmarked since then yields no files.
  if (!isMarkedForOffline_(*folder)) {
    return files;
  }
  if (!folder->wasFetched() && !folder->wasDetached()) {
    folderFetcher_.startFetchAtLowerPriorityIfNotFetched(folder, true);
  }
  // Only direct file children are listed, as the tree knows them now. Subfolders are not descended
  // into and need queue entries of their own.
  for (const FSFilePtr& file : folder->getChildrenFileNodes()) {
    files.push_back(file->getInodeId());
  }
  return files;
}

void BaseMarkForOfflineHandler::processUnMarkForOfflineForNode(InodeId inodeId) {
  KIV_LOG_DEBUG << "Processing InodeId: " << inodeId;
  const FSFolderPtr folder = fileTreeManager_.getFolder(inodeId);
  // A folder marked again since it was queued keeps its downloads and cached copies.
  if (isMarkedForOffline_(*folder)) {
    return;
  }
  for (const FSFilePtr& file : folder->getChildrenFileNodes()) {
    cancelDownload(*file);
  }
}

void BaseMarkForOfflineHandler::cancelDownload(const MacFSFile& file) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  downloader_.cancelDownload(file.getInodeId(), true);
  if (!backgroundCache_.exists(file)) {
    return;
  }
  // The cached file's deletion and the removal of its row share one unit of work; an exception on
  // the way leaves before commit() is reached.
  TransactionsOnThread transactions(database_);
  auto& deleteTx = TransactionsOnThread::add<BackgroundCacheDeleteTx>(backgroundCache_);
  deleteTx.deleteCacheFile(fileTreeManager_.getFile(file.getInodeId()));
  database_.removeBackgroundCacheFile(file.getInodeId());
  transactions.commit();
}

void BaseMarkForOfflineHandler::enableMarkForOffline(bool enable) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Written before markForOffline opens its unit of work, not as part of it. Switching on changes
  // only this preference and marks nothing.
  database_.setPreference(kMfoEnabledKey, enable);
  if (!enable) {
    markForOffline(*fileTreeManager_.getFileTree().getRootFolder(), false);
  }
}

void BaseMarkForOfflineHandler::markForOffline(MacFSFolder& folder, bool mark) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Must exist before the next line: add is static and is not handed this object.
  TransactionsOnThread transactions(database_);
  TransactionsOnThread::add<MarkForOfflineFolderTx>(*this).markForOffline(folder, mark);
  transactions.commit();
}

void BaseMarkForOfflineHandler::recheckMarkedForOfflineAfterReturningOnline() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Goes through the virtual method, so a subclass can supply more than folders. Nodes already
  // waiting are not queued twice, and any pending unmarking of them is dropped.
  queueNodesForProcessing(recheckMarkedForOffline(), true);
  ipcSender_.retryFailedDownloads({DownloadErrorReason::CONNECTION_ERROR, DownloadErrorReason::TIMEOUT,
                                   DownloadErrorReason::UNEXPECTED_SIZE, DownloadErrorReason::OFFLINE});
}

std::vector<InodeId> BaseMarkForOfflineHandler::recheckMarkedForOffline() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  std::vector<InodeId> marked;
  fileTreeManager_.getFileTree().forEachFolder([&](MacFSFolder& folder) {
    // Reads the folder's own flag rather than asking isMarkedForOffline_, which the processing
    // steps consult later.
    if (folder.getMarkForOffline()) {
      marked.push_back(folder.getInodeId());
    }
  });
  return marked;
}

void BaseMarkForOfflineHandler::notifyMarkForOffline(const MacFSNode& node, bool mark) {
  if (!isNodeSyncable(node)) {
    return;
  }
  ipcSender_.notifyMarkForOffline(static_cast<std::int64_t>(node.getInodeId().get()), node.getItemType(),
                                  mark);
}

void BaseMarkForOfflineHandler::startPeriodicMFOMetricsThread(std::chrono::seconds interval) {
  // Held from the check to the assignment, so two concurrent callers cannot both create a thread.
  // A first run that starts early blocks on this mutex in sendMFOMetrics and therefore finds
  // metricsThread_ set.
  CheckableMutexLock lock(engineMutex_);
  if (metricsThread_) {
    return;
  }
  metricsThread_ = std::make_unique<PeriodicTaskThread>(
      [this] { sendMFOMetrics(); }, boost::chrono::seconds(interval.count()), "MFO Metrics", exitSignal_);
  metricsThread_->runNow();
}

void BaseMarkForOfflineHandler::sendMFOMetrics() {
  KIV_LOG_INFO << "Sending MFO metrics...";
  std::int64_t folders = 0;
  std::int64_t files = 0;
  std::int64_t totalSize = 0;
  {
    // Covers only the database reads and the run time; logging and sending use the local copies
    // after the mutex is released.
    CheckableMutexLock lock(engineMutex_);
    metricsThread_->updateLastRunTime();
    folders = database_.getNumMFOedFolders();
    files = database_.getNumMFOedFiles();
    totalSize = database_.getTotalSizeOfMFOedFiles();
  }
  KIV_LOG_INFO << "Number of MFOed folders: " << folders;
  KIV_LOG_INFO << "Number of MFOed files: " << files;
  KIV_LOG_INFO << "Total Size of all MFOed files: " << fmt::prettySize(totalSize);
  ipcSender_.sendMetric(countMetric("NUM_MFOED_FOLDERS", folders));
  ipcSender_.sendMetric(countMetric("NUM_MFOED_FILES", files));
  ipcSender_.sendMetric(countMetric("MFOED_FILES_TOTAL_SIZE", totalSize));
}

}  // namespace kiv
