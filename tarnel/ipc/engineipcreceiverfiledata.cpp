// File data and the start of downloads: the chunks the sync application pushes for the engine's
// download requests, and the background downloads that hold remote edits of files kept offline.
#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachecreatetx.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/backgroundcacheupdatetx.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/remotedatarange.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

// The record in memory counts every chunk at once; its row follows when the file is complete,
// and before that whenever the download passes a multiple of this much of the file, at most once
// in kProgressRowInterval across downloads. A row that lags only makes a restart fetch those
// bytes again, while each row is a synchronous commit that holds the channel (and the engine's
// mutex) for the disk's flush: tens of milliseconds on a busy disk, and more once the cache file's
// own bytes are being written back, which a local peer passes 64 MiB of many times a second.
constexpr std::uint64_t kProgressRowStep = 64ULL * 1024 * 1024;
constexpr boost::chrono::seconds kProgressRowInterval{1};

}  // namespace

bool BaseEngineIpcReceiver::shouldStoreProgress(const FpeCacheFile& record, std::uint64_t offset,
                                                std::uint64_t length) {
  if (boost::icl::contains(record.getIntervals(), Interval::right_open(0, record.getSize()))) {
    return true;
  }
  const std::uint64_t end = offset + length;
  if (offset / kProgressRowStep == end / kProgressRowStep) {
    return false;
  }
  const auto now = clock_.steadyNow();
  if (lastProgressRow_ && now - *lastProgressRow_ < kProgressRowInterval) {
    return false;
  }
  lastProgressRow_ = now;
  return true;
}

void BaseEngineIpcReceiver::sendFileData(std::int64_t requestId, const std::string& data,
                                         std::int64_t offset) {
  sendFileDataImpl(requestId, data, offset);
}

void BaseEngineIpcReceiver::sendFileDataAsync(std::int64_t requestId, const std::string& data,
                                              std::int64_t offset) {
  SendFileDataAsyncStatus status;
  try {
    sendFileDataImpl(requestId, data, offset);
    status.statusCode = SendFileDataAsyncStatusCode::CHUNK_ACK;
    KIV_LOG_DEBUG << "requestId: " << requestId << ", offset: " << offset << ". statusCode: CHUNK_ACK";
  } catch (const FSOperationException& e) {
    status.statusCode = SendFileDataAsyncStatusCode::CHUNK_ERROR;
    status.__set_errorCode(e.errorCode);
    KIV_LOG_DEBUG << "requestId: " << requestId << ", offset: " << offset
                  << ". statusCode: CHUNK_ERROR, errorCode: " << e.errorCode;
  }
  ipcSender_.reportSendFileDataAsyncStatus(requestId, status);
}

void BaseEngineIpcReceiver::sendFileDataImpl(std::int64_t requestId, const std::string& data,
                                             std::int64_t offset) {
  try {
    CheckableMutexLock lock(engineMutex_);
    const auto id = static_cast<std::uint64_t>(requestId);
    // A negative offset becomes one beyond any file, which the range check refuses.
    const auto position = static_cast<std::uint64_t>(offset);
    const ConstBuffer chunk(data.data(), data.size());
    try {
      const FSFilePtr file = fileTreeManager_.getFile(downloader_.getInodeIdFromRequestId(id));
      const InodeId inodeId = file->getInodeId();
      // The chunk must lie within the size the download was asked for; bytes past it are none of
      // the file's and would hand the extension a file unlike the cloud's.
      if (isBackgroundDownloadRequest(requestId)) {
        checkRemoteDataRangeWithin(inodeId, position, chunk.size(),
                                   backgroundCache_.getCacheFilePtr(*file)->getSize());
        backgroundCache_.receiveRemoteData(*file, chunk, position, lock);
        return;
      }
      checkRemoteDataRangeWithin(inodeId, position, chunk.size(), cache_.getCacheFile(*file).getSize());
      cache_.receiveRemoteData(*file, chunk, position, lock);
      if (shouldStoreProgress(cache_.getCacheFile(*file), position, chunk.size())) {
        handleNodeUpdatedInDBTx(fileTreeManager_.getFile(inodeId));
      }
    } catch (const NodeNotFoundException&) {
      KIV_LOG_ERROR << "Received remote data for a node that was deleted. Canceling the download request. "
                       "requestId: "
                    << requestId;
      downloader_.removeRequest(id);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "sendFileDataImpl", true);
  }
}

void BaseEngineIpcReceiver::reportDownloadStarting(std::int64_t requestId) {
  KIV_LOG_INFO << "requestId: " << requestId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file =
        fileTreeManager_.getFile(downloader_.getInodeIdFromRequestId(static_cast<std::uint64_t>(requestId)));
    cache_.reportDownloadStarted(*file);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportDownloadStarting", true);
  }
}

void BaseEngineIpcReceiver::eagerlyCacheIfNecessary(std::int64_t inodeId, const std::string& cookie) {
  KIV_LOG_INFO << "itemInodeId: " << inodeId << ", cookie: " << cookie;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(InodeId(inodeId));
    cache_.eagerlyCacheIfNecessary(*file, cookie);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "eagerlyCacheIfNecessary", false);
  }
}

void BaseEngineIpcReceiver::checkForMFOContent(std::int64_t inodeId) {
  KIV_LOG_INFO << "itemInodeId: " << inodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(InodeId(inodeId));
    TransactionsOnThread transactions(database_);
    TransactionsOnThread::add<MarkForOfflineFileTx>(markForOfflineHandler_).handleCreation(*file);
    transactions.commit();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "checkForMFOContent", false);
  }
}

bool BaseEngineIpcReceiver::isBackgroundDownloadRequest(std::int64_t requestId) {
  return downloader_.getDownloadType(static_cast<std::uint64_t>(requestId))
             .count(DownloadReason::MFO_UPDATE) != 0;
}

bool BaseEngineIpcReceiver::checkBackgroundDownloadRequiredAndStartDownload(InodeId inodeId,
                                                                            std::uint64_t size,
                                                                            const std::string& checksum,
                                                                            CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FSFilePtr file = fileTreeManager_.getFile(inodeId);
  if (!canHaveBackgroundDownload(*file)) {
    return false;
  }

  if (backgroundCache_.exists(*file)) {
    if (!backgroundCache_.isCompletelyDownloaded(*file)) {
      KIV_LOG_INFO << "File is not completely background downloaded. " << fmt::log(*file);
      throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
    }
    const std::uint64_t onDisk = backgroundCache_.getOnDiskContentsSize(*file);
    if (onDisk != size) {
      restartBackgroundDownload(file, size);
      KIV_LOG_INFO << "Background file size is not same as metadata. " << fmt::log(*file)
                   << ", background cache size: " << onDisk << ", expected size: " << size;
      throw util::ipc::IpcFSException(FSErrorCode::DOWNLOAD_REQUIRED);
    }
    if (!backgroundCache_.matchesChecksum(*file, checksum)) {
      const std::string recorded = backgroundCache_.getChecksum(*file);
      restartBackgroundDownload(file, size);
      KIV_LOG_INFO << "Background file checksum is not same as metadata. " << fmt::log(*file)
                   << ", background cache checksum: " << recorded << ", expected checksum: " << checksum;
      throw util::ipc::IpcFSException(FSErrorCode::DOWNLOAD_REQUIRED);
    }
    return true;
  }

  if (!isCachedLocally(*file, lock)) {
    return false;
  }
  const FSFilePtr current = fileTreeManager_.getFile(inodeId);
  platformSpecificMFOFileEviction(inodeId);
  {
    TransactionsOnThread transactions(database_);
    TransactionsOnThread::add<BackgroundCacheCreateTx>(backgroundCache_).createCacheFile(current, size);
    dataModificationHandler_.insertBackgroundCacheFile(inodeId.get(),
                                                       backgroundCache_.getCacheDataId(*current));
    transactions.commit();
  }
  backgroundCache_.startDownload(*current);
  KIV_LOG_INFO << "File is not background downloaded. " << fmt::log(*current);
  throw util::ipc::IpcFSException(FSErrorCode::DOWNLOAD_REQUIRED);
}

void BaseEngineIpcReceiver::restartBackgroundDownload(const FSFilePtr& file, std::uint64_t size) {
  {
    TransactionsOnThread transactions(database_);
    TransactionsOnThread::add<BackgroundCacheUpdateTx>(backgroundCache_).updateCacheFile(file, size);
    dataModificationHandler_.updateBackgroundCacheFile(file->getInodeId().get(),
                                                       backgroundCache_.getCacheDataId(*file));
    transactions.commit();
  }
  backgroundCache_.startDownload(*file);
}

}  // namespace kiv
