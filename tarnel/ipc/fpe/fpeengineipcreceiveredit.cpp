// Remote edits, deletes and detaches in File Provider mode, and the copies of a file's cached
// bytes that the sync application asks for.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <chrono>
#include <functional>

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachereplacewithbackgroundcachetx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/fmtthrift.h"
#include "tarnel/wire/metrics.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// How long the system may take to report the file's download status, to evict the file and to
// settle the changes below its folder.
constexpr std::chrono::milliseconds kEvictTimeout{5000};
constexpr std::chrono::milliseconds kSystemCacheEvictionTimeout{5000};
constexpr std::chrono::milliseconds kWaitTimeout{5000};

// Copies the cached bytes to a path that must be new. Whatever is at `destination` already (a
// file, or a link that would redirect the write) stays untouched: the sync application learns
// that the name is taken (ITEM_NAME_IN_USE) rather than that the disk is full. Every other
// failure is HD_CAP_REACHED.
void copyToNewFile(const fs::path& source, const fs::path& destination) {
  try {
    util::copyFileToNewPath(source, destination);
  } catch (const util::CopyFileException& e) {
    const int* error = boost::get_error_info<errinfo_errno>(e);
    if (error != nullptr && *error == EEXIST) {
      KIV_LOG_INFO << "Copy destination already exists, not replaced: " << destination;
      throw util::ipc::IpcFSException(FSErrorCode::ITEM_NAME_IN_USE);
    }
    throw util::ipc::IpcFSException(FSErrorCode::HD_CAP_REACHED);
  } catch (...) {
    throw util::ipc::IpcFSException(FSErrorCode::HD_CAP_REACHED);
  }
}

}  // namespace

void FpeEngineIpcReceiver::editItem(NodeMetadata& _return, std::int64_t itemInodeId,
                                    const NodeMetadata& nodeMetadata) {
  KIV_LOG_INFO << fmt::thriftLog(nodeMetadata, true);
  try {
    const InodeId inodeId(itemInodeId);
    checkedFileSize(nodeMetadata);
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    std::optional<InodeId> parentInodeId;
    if (const FSFolderPtr parent = file->getParent()) {
      parentInodeId = parent->getInodeId();
    }
    // The system's copy of the old content must go before the new metadata is announced, or
    // the system keeps showing it; a background download instead replaces it when complete.
    if (!canHaveBackgroundDownload(*file) && !cache_.isCurrentlyBeingDownloaded(*file)) {
      const std::string fileText = fmt::log(*file);
      lock.whileUnlocked([&] {
        try {
          const DownloadStatus status = fpeUtils_.getOnDiskDownloadStatusForFile(inodeId, kEvictTimeout);
          const int statusNumber = static_cast<int>(status);
          if (status == DownloadStatus::Current || status == DownloadStatus::Downloaded) {
            KIV_LOG_INFO << "Need to evict inodeId: " << fileText << " download status: " << statusNumber;
            evictFromSystemCacheWithRetry(inodeId, kSystemCacheEvictionTimeout);
            if (parentInodeId) {
              domain_.waitForChangesOnItemsBelow(*parentInodeId, kWaitTimeout);
            }
          } else {
            // Not downloaded, no status, or a status that could not be read: nothing on disk
            // is known to need evicting.
            KIV_LOG_INFO << "No need to evict inodeId: " << fileText << " download status: " << statusNumber;
          }
        } catch (const FpeFailedToEvictFileException& e) {
          KIV_LOG_INFO << "Failed to evict inodeid: " << fileText
                       << " error: " << boost::diagnostic_information(e);
          metrics::sendSystemCacheEvictionFailureMetric(e, ipcSender_,
                                                        metrics::FpeEvictionType::RemoteEditNonMfo);
        } catch (...) {
          KIV_LOG_INFO << "Failed to evict inodeid: " << fileText
                       << " error: " << boost::current_exception_diagnostic_information();
        }
      });
    }
    editItemImpl(_return, inodeId, nodeMetadata, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "editItem", false);
  }
}

bool FpeEngineIpcReceiver::editItemVerifyImpl(InodeId inodeId, const NodeMetadata& metadata,
                                              CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  FSFilePtr file = fileTreeManager_.getFile(inodeId);
  if (cache_.isCurrentlyBeingDownloaded(*file)) {
    KIV_LOG_INFO << "File is currently being downloaded (Non-background). " << fmt::log(*file);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
  }
  const bool adopt = checkBackgroundDownloadRequiredAndStartDownload(inodeId, checkedFileSize(metadata),
                                                                     metadata.checksum, lock);
  file = fileTreeManager_.getFile(inodeId);
  cache_.verifyEditItemRemotely(*file, true);
  return adopt;
}

void FpeEngineIpcReceiver::editItemImpl(NodeMetadata& result, InodeId inodeId, const NodeMetadata& metadata,
                                        CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const bool adopt = editItemVerifyImpl(inodeId, metadata, lock);
  const std::uint64_t size = checkedFileSize(metadata);
  FSFilePtr file = fileTreeManager_.getFile(inodeId);
  if (!adopt) {
    cache_.editCacheFileRemotely(*file, size, true);
  }

  TransactionsOnThread transactions(database_);
  bookkeepingHelper(*file, OperationType::EDIT, lock, nullptr, false, false);
  file = fileTreeManager_.getFile(inodeId);
  remoteUpdateTx(file);
  TransactionsOnThread::add<FpeFileTreeManagerSetFSNodeMetadataTx>().setFileMetadata(file, metadata);
  setPlatformSpecificFileAttributes(file, metadata);
  auto& markForOfflineTx = TransactionsOnThread::add<MarkForOfflineFileTx>(markForOfflineHandler_);
  auto& replaceTx = TransactionsOnThread::add<CacheReplaceWithBackgroundCacheTx>(backgroundCache_, cache_);
  if (adopt) {
    replaceTx.replaceWithBackgroundCache(*file, size);
    dataModificationHandler_.removeBackgroundCacheFile(inodeId.get());
  } else {
    markForOfflineTx.handleCreation(*file);
  }
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(file, true));
  transactions.commit();

  file = fileTreeManager_.getFile(inodeId);
  result = fleFactory_.getNodeMetadataAtLastConsistentState(*file);
  const FSNotifierItem item = FSNotifierItem::fromNode(*file);
  lock.whileUnlocked([&] { notifier_->itemMetadataChange(item); });
}

// Only the package mark depends on the platform; it is written with the enclosing unit of work.
void FpeEngineIpcReceiver::setPlatformSpecificFileAttributes(FSFilePtr file, const NodeMetadata& metadata) {
  const bool isPackage = metadata.type == ItemType::MAC_PACKAGE;
  if (file->getIsPackageNode() != isPackage) {
    TransactionsOnThread transactions(database_);
    TransactionsOnThread::add<SetIsPackageNodeTx>(*file, isPackage);
    transactions.commit();
  }
}

// A folder that still has children fails with NOT_EMPTY after it was detached: its known-folder
// claim ends as with a deletion.
void FpeEngineIpcReceiver::deleteItem(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId;
  try {
    BaseEngineIpcReceiver::deleteItem(itemInodeId);
  } catch (const FSOperationException& e) {
    if (e.errorCode == FSErrorCode::NOT_EMPTY) {
      releaseClaimForDeletedParent(itemInodeId);
    }
    throw;
  }
  releaseClaimForDeletedParent(itemInodeId);
}

void FpeEngineIpcReceiver::detachFolder(std::int64_t itemInodeId) {
  BaseEngineIpcReceiver::detachFolder(itemInodeId);
  releaseClaimForDeletedParent(itemInodeId);
}

std::string FpeEngineIpcReceiver::cachedCopySource(std::int64_t fileInodeId, NodeMetadata& metadata) {
  CheckableMutexLock lock(engineMutex_);
  const FSFilePtr file = fileTreeManager_.getFile(InodeId(fileInodeId));
  metadata = fleFactory_.getNodeMetadataAtLastConsistentState(*file);
  if (cache_.isCurrentlyBeingDownloaded(*file)) {
    KIV_LOG_INFO << "File is currently being downloaded (Non-background). " << fmt::log(*file);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
  }
  // Bytes that never arrived would reach the copy as zeros: the sync application would upload
  // them over the cloud's content.
  if (!cache_.isCompletelyDownloaded(*file)) {
    KIV_LOG_INFO << "File is not completely downloaded, not copying it. " << fmt::log(*file);
    throw util::ipc::IpcFSException(FSErrorCode::CACHE_FILE_NOT_FOUND);
  }
  return cache_.getCacheFilePath(*file).string();
}

void FpeEngineIpcReceiver::copyFile(NodeMetadata& _return, std::int64_t fileInodeId,
                                    const std::string& destSysPath) {
  KIV_LOG_INFO << "itemInodeId: " << fileInodeId << " to " << destSysPath;
  try {
    const fs::path source = cachedCopySource(fileInodeId, _return);
    KIV_LOG_DEBUG << "source path is " << source;
    copyToNewFile(source, destSysPath);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "copyFile", false);
  }
}

void FpeEngineIpcReceiver::copyFileToTempStorage(FileCopyResult& _return, std::int64_t fileInodeId,
                                                 const std::string& fallbackDestSysPath) {
  KIV_LOG_INFO << "itemInodeId: " << fileInodeId << ", fallbackDestSysPath: " << fallbackDestSysPath;
  try {
    const fs::path source = cachedCopySource(fileInodeId, _return.metadata);
    fs::path destination;
    try {
      destination = getUploadStagingPath(fallbackDestSysPath);
    } catch (...) {
      KIV_LOG_INFO << "No upload staging folder: " << boost::current_exception_diagnostic_information();
      throw util::ipc::IpcFSException(FSErrorCode::HD_CAP_REACHED);
    }
    KIV_LOG_DEBUG << "source path is " << source << ", destination path is " << destination;
    copyToNewFile(source, destination);
    _return.destSysPath = destination.string();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "copyFileToTempStorage", false);
  }
}

std::string FpeEngineIpcReceiver::getUploadStagingPath(const std::string& fallback) {
  const std::optional<fs::path> temporaryDirectory = domain_.getTemporaryDirectory();
  if (!temporaryDirectory) {
    KIV_LOG_WARNING
        << "No temporary storage directory from the file provider extension. Staging upload copy at "
        << fs::path(fallback);
    return fallback;
  }
  const fs::path folder = *temporaryDirectory / UPLOAD_STAGING_DIR_NAME;
  fs::create_directories(folder);
  return (folder / fs::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
}

// The system closes no handles of ours: there is never an open handle to report.
void FpeEngineIpcReceiver::getOpenFileHandles(std::vector<OpenFileHandle>& _return) {
  _return.clear();
}

}  // namespace kiv
