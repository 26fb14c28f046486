// The content side of the File Provider local data manager: fetches of a file's contents, the
// download results that answer them, cancellation, node look-ups and the small setters.
#include <boost/exception_ptr.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecachegiveupownershiptx.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metricsender.h"
#include "tarnel_fpe_types.h"

namespace kiv {

namespace {

// Values the extension does not know (above Offline) are reported as UNKNOWN.
FetchItemContentsError::type toFetchItemContentsError(TarnelDownloadError error) {
  switch (error) {
    case TarnelDownloadError::InsufficientPermissions:
      return FetchItemContentsError::PERMISSION_DENIED;
    case TarnelDownloadError::VersionMismatch:
      return FetchItemContentsError::VERSION_MISMATCH;
    case TarnelDownloadError::ExitSignalled:
      return FetchItemContentsError::EXIT_SIGNALLED;
    case TarnelDownloadError::OutOfSpace:
      return FetchItemContentsError::OUT_OF_DISK_SPACE;
    case TarnelDownloadError::Offline:
      return FetchItemContentsError::OFFLINE;
    // None doesn't arrive from downloadDataCallback, which treats it as success before it
    // translates anything. The case keeps the switch complete without a default label.
    case TarnelDownloadError::None:
    case TarnelDownloadError::ReadWriteFailure:
      break;
  }
  return FetchItemContentsError::UNKNOWN;
}

// Throws and catches on the spot, because boost::current_exception can only capture an exception
// inside a handler. The result carries the inode for the exit signal.
boost::exception_ptr fetchOnFolderError(InodeId inodeId) {
  try {
    KIV_THROW(FpeFetchContentsForItemOnFolderException() << exceptionInodeIdObject(inodeId.get()));
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace

// Starts a download, or answers at once when downloadDataAsync returns false: the fetch then goes
// straight to downloadDataCallback with None, under the same lock. A folder is refused before the
// cache is touched.
void FpeLocalDataManager::fetchContentsAsync(InodeId inodeId) {
  CheckableMutexLock lock(mutex_);
  // This look-up only sorts out folders. An inode without a node passes the test and is left to
  // getFile below.
  const FSNodePtr node = fileTreeManager_.maybeGetNode(inodeId);
  if (node && node->getItemType() == ItemType::FOLDER) {
    KIV_LOG_ERROR << "FetchContentsForItem called for folder with inodeId: " << inodeId
                  << ", name: " << node->getName();
    // The slots of the exit signal may need the engine mutex.
    lock.unlock();
    exitSignal_("FetchContentsForItem called for folder", fetchOnFolderError(inodeId));
    // The signal's slots may return, so the throw is still needed to keep a folder from reaching
    // getFile.
    KIV_THROW(FpeFetchContentsForItemOnFolderException() << exceptionInodeIdObject(inodeId.get()));
  }
  const FSFilePtr file = fileTreeManager_.getFile(inodeId);
  if (!cache_.downloadDataAsync(*file, "")) {
    downloadDataCallback(inodeId, TarnelDownloadError::None, lock);
  }
}

// Takes the same path as a finished download, so passing None here would be handled as success.
void FpeLocalDataManager::reportRetryDownloadScheduleFailed(InodeId inodeId, TarnelDownloadError error,
                                                            CheckableMutexLock& lock) {
  downloadDataCallback(inodeId, error, lock);
}

// Ends a fetch in one of three ways: a translated error, a missing-directory error, or a task that
// adds the decorations and then reports completion. The caller must hold the engine mutex.
void FpeLocalDataManager::downloadDataCallback(InodeId inodeId, TarnelDownloadError error,
                                               CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (error != TarnelDownloadError::None) {
    fpeSender_->reportFetchItemContentsError(inodeId.toIpc(), toFetchItemContentsError(error));
    return;
  }
  // A caller that has its own unit of work open must learn that the unit now rolls back.
  const bool inCallersUnitOfWork = TransactionsOnThread::isInProgress();
  try {
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    // Collected before ownership of the cache file is given up, so it describes the file as it was
    // before that step.
    TarnelToFpeNodeMetadata metadata =
        fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*file, std::nullopt);
    std::optional<boost::filesystem::path> sysPath;
    {
      // The braces end this unit of work before the path is examined and the task queued. Giving
      // up ownership and updating the cache file's record belong together: an exception between
      // them leaves the unit uncommitted.
      TransactionsOnThread transactions(database_);
      sysPath =
          TransactionsOnThread::add<FpeCacheGiveUpOwnershipTx>(cache_).giveUpOwnershipOfCacheFileSysPath(
              *file, lock);
      dataModificationHandler_.updateCacheFile(cache_.getCacheFile(inodeId));
      transactions.commit();
    }
    // Checked after the commit, so a missing path doesn't undo the unit above; the extension only
    // gets the error.
    if (!sysPath) {
      KIV_LOG_ERROR << "Unable to return downloaded file to the System";
      fpeSender_->reportFetchItemContentsError(inodeId.toIpc(),
                                               FetchItemContentsError::NO_TEMP_STORAGE_DIRECTORY);
      return;
    }
    // Handed over as a task because the method it runs locks mutex_, which is already held here.
    // Metadata and path are moved into the task since the locals end with this call, and the
    // lambda is mutable because the metadata is still to be filled in. The manager must outlive
    // the task.
    iconAndMenuUpdater_.pushTask(
        [this, metadata = std::move(metadata), path = std::move(*sysPath)]() mutable {
          updateIconOverlaysAndMenuAndSendToFpe(metadata, path);
        });
  } catch (const std::exception&) {
    // The extension waits for exactly one answer per fetch; without one its read would hang.
    KIV_LOG_ERROR << "Unable to complete the fetch of inodeId: " << inodeId << ": "
                  << currentExceptionDiagnosticInformation();
    fpeSender_->reportFetchItemContentsError(inodeId.toIpc(), FetchItemContentsError::UNKNOWN);
    // Outside a caller's unit of work the exception ends here, since the extension has its answer.
    if (inCallersUnitOfWork) {
      throw;
    }
  }
}

void FpeLocalDataManager::updateIconOverlaysAndMenuAndSendToFpe(TarnelToFpeNodeMetadata& metadata,
                                                                const boost::filesystem::path& sysPath) {
  const InodeId inodeId(metadata.tarnelNodeMetadata.inodeId);
  bool markedForOffline = false;
  {
    // Held only for the look-up and released before the request to the sync application, which
    // would otherwise block the engine while it waits.
    CheckableMutexLock lock(mutex_);
    markedForOffline = isMarkedForOffline_(inodeId);
  }
  const NodeMetadata nodeMetadata = fleFactory_.convertTarnelToFpeNodeMetadataToNodeMetadata(metadata);
  try {
    const CloudProviderIconAndMenu iconAndMenu =
        ipcSender_.iconAndMenuForNodeMetadata(nodeMetadata, markedForOffline);
    // Both decorations are set after the request has returned, so a failed request leaves the
    // metadata without either.
    metadata.__set_iconOverlay(iconAndMenu.iconOverlay);
    metadata.fpeContextMenuItems = iconAndMenu.contextMenuItems;
  } catch (const std::exception&) {
    // The contents are already the system's: the fetch completes, only without the decorations.
    KIV_LOG_WARNING << "No icon overlay and menu for inodeId: " << inodeId << ": "
                    << currentExceptionDiagnosticInformation();
  }
  fpeSender_->reportFetchItemContentsComplete(metadata, sysPath.string());
}

// Clears the cached data only once the cancellation has succeeded. The flag is passed on to the
// cache, which decides with it whether this download may be cancelled.
void FpeLocalDataManager::cancelDownloadAndClearCache(InodeId inodeId, bool cancelMFODownloadsOnly) {
  CheckableMutexLock lock(mutex_);
  const FSFilePtr file = fileTreeManager_.getFile(inodeId);
  // A refused cancellation ends here: the cached data stays and no metric is sent.
  if (!cache_.cancelDownload(*file, cancelMFODownloadsOnly)) {
    KIV_LOG_ERROR << "Unable to cancel download for inodeId: " << inodeId;
    return;
  }
  KIV_LOG_INFO << "Cancelling download for inodeId: " << inodeId;
  dataModificationHandler_.clearCacheFileData(file);
  ipcSender_.sendMetric(
      MetricData("cancelDownload", "User_Cancelled_Download_Detected", MetricType::COUNT, 1, {}, {}));
}

// Returns null for a path without a node. The node information is requested in that case too, with
// the null node.
FSNodePtr FpeLocalDataManager::maybeGetNodeInfoPtr(const boost::filesystem::path& path,
                                                   const FolderFetchInitiatorProcess& initiator) {
  CheckableMutexLock lock(mutex_);
  const FSNodePtr node = fileTreeManager_.maybeGetNode(path);
  utils_.getNodeInfoPtr(node, initiator.name, [this](std::shared_ptr<const MacFSNode> looked) {
    return getNodeInfo(std::move(looked));
  });
  return node;
}

// Unlike maybeGetNodeInfoPtr, this expects the caller to hold the engine lock already.
FolderFetchOutcome FpeLocalDataManager::refetchIfNecessary(const FSFolderPtr& folder,
                                                           const FolderFetchInitiatorProcess& initiator) {
  KIV_ASSERT_ENGINE_LOCKED();
  return folderFetcher_.refetchIfNecessary(folder, initiator);
}

// createConflictCopyForEditEdit reads this suffix when it names a copy, so a change affects only
// copies made afterwards.
void FpeLocalDataManager::setConflictCopyNameSuffix(const std::string& suffix) {
  conflictCopyNameSuffix_ = suffix;
}

void FpeLocalDataManager::enableFpeRemoteWinsFolderMerging(bool enabled) {
  remoteWinsFolderMergingEnabled_.store(enabled);
}

}  // namespace kiv
