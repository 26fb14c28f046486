// The end of the downloads the engine asked the sync application for: completions and errors
// close the request and tell the content cache or the background cache; a refused download
// loses its cached content.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include <optional>

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachedeletetx.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace {

// Ends download requests under the engine mutex, on success or on failure. The request id leads
// through the downloader to an inode and from there to the file, and the request's type decides
// whether the content cache or the background cache hears the outcome. A completion that does not
// cover the file is turned into an error, so both paths can meet in removeCache, which drops
// on-disk contents, updates the node in the database and sends an eviction metric when the reason
// is a refusal. The base class answers several calls with NOT_IMPLEMENTED and offers
// reportDownloadErrorHelper as the shared error path, which expects the caller to hold the lock.
std::optional<metrics::CacheEvictionReason> cacheEvictionReason(DownloadErrorReason::type reason) {
  switch (reason) {
    case DownloadErrorReason::PERMISSION:
      return metrics::CacheEvictionReason::PermissionDenied;
    case DownloadErrorReason::FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY:
      return metrics::CacheEvictionReason::PermissionDeniedForbiddenByShieldClassificationPolicy;
    case DownloadErrorReason::FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY:
      return metrics::CacheEvictionReason::PermissionDeniedForbiddenByShieldMaliciousContentPolicy;
    case DownloadErrorReason::FORBIDDEN_BY_UNKNOWN_POLICY:
      return metrics::CacheEvictionReason::PermissionDeniedForbiddenByUnknownPolicy;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Folds the wire reasons into the coarser errors the caches take. The four reasons that become
// InsufficientPermissions are the same four that cacheEvictionReason maps, and the two lists must
// stay in step: a refusal added only here would force the cached content out without a metric.
// Reasons not named, such as UNEXPECTED_SIZE, become ReadWriteFailure.
TarnelDownloadError translateDownloadError(DownloadErrorReason::type reason) {
  switch (reason) {
    case DownloadErrorReason::PERMISSION:
    case DownloadErrorReason::FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY:
    case DownloadErrorReason::FORBIDDEN_BY_UNKNOWN_POLICY:
    case DownloadErrorReason::FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY:
      return TarnelDownloadError::InsufficientPermissions;
    case DownloadErrorReason::VERSION_MISMATCH:
      return TarnelDownloadError::VersionMismatch;
    case DownloadErrorReason::HD_CAP_REACHED:
      return TarnelDownloadError::OutOfSpace;
    case DownloadErrorReason::CONNECTION_ERROR:
    case DownloadErrorReason::OFFLINE:
      return TarnelDownloadError::Offline;
    default:
      return TarnelDownloadError::ReadWriteFailure;
  }
}

// Empty by default. reportDownloadComplete calls it with the engine mutex held, once the file is
// found and before the request is removed.
void BaseEngineIpcReceiver::platformSpecificDownloadCompleting(InodeId) {}

void BaseEngineIpcReceiver::reportDownloadComplete(std::int64_t requestId, const std::string& checksum) {
  KIV_LOG_INFO << "requestId: " << requestId << ", checksum: " << checksum;
  // Taken outside the try block, so the handler for a deleted node still holds the mutex when it
  // removes the request.
  CheckableMutexLock lock(engineMutex_);
  try {
    const InodeId inodeId = downloader_.getInodeIdFromRequestId(static_cast<std::uint64_t>(requestId));
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    platformSpecificDownloadCompleting(inodeId);
    reportDownloadCompleteImpl(requestId, checksum, file, lock);
  } catch (const NodeNotFoundException&) {
    KIV_LOG_ERROR << "Received complete for a node that was deleted. Canceling the download request.";
    // With the node gone, reportDownloadCompleteImpl was not reached or did not finish, so the
    // request is closed here; otherwise it could stay registered for a file that no longer exists.
    // The caller still gets an error.
    downloader_.removeRequest(static_cast<std::uint64_t>(requestId));
    translateCurrentExceptionToIPCException(__LINE__, "reportDownloadComplete", false);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportDownloadComplete", false);
  }
}

void BaseEngineIpcReceiver::reportDownloadError(const DownloadError&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::clearCache(std::int64_t) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::evictItemFromSystemCache(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::retryDownloadForItem(std::int64_t, DownloadReason::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// A visible download whose data is not exactly the file, [0, size), must not answer the
// extension's fetch with success: the fetch would hand the system a file with missing or foreign
// bytes. It fails as a broken download does, and what it left is dropped, so that the next open
// downloads the file anew.
void BaseEngineIpcReceiver::reportDownloadCompleteImpl(std::int64_t requestId, const std::string& checksum,
                                                       const FSFilePtr& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Must be read before removeRequest, because the type is looked up by request id.
  const bool background = isBackgroundDownloadRequest(requestId);
  downloader_.removeRequest(static_cast<std::uint64_t>(requestId));

  bool complete = false;
  if (background) {
    // The checksum goes to the background cache only; the visible branch judges by intervals and
    // size.
    backgroundCache_.reportDownloadComplete(*file, checksum);
    complete = backgroundCache_.isCompletelyDownloaded(*file);
  } else {
    const FpeCacheFile& record = cache_.getCacheFile(*file);
    const IntervalSet& intervals = record.getIntervals();
    // The first test finds missing bytes, the second finds bytes past the end. For a size of 100,
    // [0, 100) has upper bound 100 and passes, while [0, 120) has 120 and fails. An empty set has
    // no upper bound to read, hence the check before it.
    complete = cache_.isCompletelyDownloaded(*file) &&
               (intervals.empty() || boost::icl::upper(intervals) <= record.getSize());
    if (complete) {
      cache_.reportDownloadComplete(*file, lock);
    } else {
      cache_.reportDownloadError(
          *file, FullDownloadError{TarnelDownloadError::ReadWriteFailure, std::nullopt}, lock);
      DownloadError error;
      error.requestId = requestId;
      error.reason = DownloadErrorReason::UNEXPECTED_SIZE;
      // False keeps the check flag on, so the cache may refuse the eviction; removeCache then logs
      // that and the completion handling carries on.
      removeCache(file, error, false);
    }
  }

  if (complete) {
    KIV_LOG_INFO << "File completely downloaded " << fmt::log(*file) << ", requestId: " << requestId
                 << ", backgroundDownload: " << (background ? 1 : 0);
  } else {
    KIV_LOG_WARNING << "Removing request before file is completely downloaded " << fmt::log(*file)
                    << ", requestId: " << requestId << ", backgroundDownload: " << (background ? 1 : 0);
  }
}

// Tells the owning cache first, then closes or keeps the request, then drops contents. Returns
// true when the reason was a refusal, even if removeCache could not evict the content. A deleted
// node closes the request and ends in an exception instead of a result.
bool BaseEngineIpcReceiver::reportDownloadErrorHelper(const DownloadError& error, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const TarnelDownloadError translated = translateDownloadError(error.reason);
  const bool permission = translated == TarnelDownloadError::InsufficientPermissions;
  const auto requestId = static_cast<std::uint64_t>(error.requestId);
  try {
    const InodeId inodeId = downloader_.getInodeIdFromRequestId(requestId);
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    const bool background = isBackgroundDownloadRequest(error.requestId);

    if (background) {
      backgroundCache_.reportDownloadError(*file, translated);
    } else {
      cache_.reportDownloadError(*file, FullDownloadError{translated, error.reason}, lock);
    }

    // The flag also decides how much of a background download goes: with it, the record and its
    // database row are deleted; without it, the request is not removed and only the record's
    // contents are dropped.
    if (error.shouldRemoveRequestId) {
      downloader_.removeRequest(requestId);
    } else {
      downloader_.clearOnDemandDownload(requestId);
    }

    if (background) {
      if (error.shouldRemoveRequestId) {
        TransactionsOnThread transactions(database_);
        // The cache record and its database row go in one transaction. The commit comes last, so
        // an exception from either step leaves before it.
        TransactionsOnThread::add<BackgroundCacheDeleteTx>(backgroundCache_).deleteCacheFile(file);
        dataModificationHandler_.removeBackgroundCacheFile(inodeId.get());
        transactions.commit();
      } else {
        backgroundCache_.removeCacheFileContents(*file);
      }
      // A refusal reaches past the background data to the visible copy, which is forced out too.
      // After other errors, such as OFFLINE, a failed background download leaves the visible copy
      // alone.
      if (permission) {
        removeCache(file, error, true);
      }
    } else {
      removeCache(file, error, permission);
    }
    return permission;
  } catch (const NodeNotFoundException&) {
    KIV_LOG_ERROR << "Received error data for a node that was deleted. Canceling the download request.";
    downloader_.removeRequest(requestId);
    translateCurrentExceptionToIPCException(__LINE__, "reportDownloadErrorHelper", false);
  }
}

// Evicts on a best-effort basis: a std::exception is logged and swallowed, so callers cannot tell
// whether the content went. A file without on-disk contents is left untouched. Permission turns
// the cache's check off and raises the log level of a failure, since content that stays after a
// refusal is not the normal in-use case.
void BaseEngineIpcReceiver::removeCache(const FSFilePtr& file, const DownloadError& error, bool permission) {
  if (permission) {
    KIV_LOG_INFO << "Force removing Cache because of permission error for " << fmt::log(*file);
  }
  try {
    if (cache_.hasNonEmptyOnDiskContents(*file)) {
      // A dirty record refuses whatever the check flag says, so local edits are never lost.
      cache_.editCacheFileRemotely(*file, cache_.getSize(*file), !permission);
      handleNodeUpdatedInDBTx(file);
      // Comes last, so an eviction that was refused or whose database update threw is not counted.
      sendEvictionMetric(*file, error);
    }
  } catch (const std::exception&) {
    if (permission) {
      KIV_LOG_WARNING << "Cache file not removed for failed download because of "
                      << currentExceptionDiagnosticInformation() << " for " << fmt::log(*file);
    } else {
      KIV_LOG_INFO << "Cache file not removed for failed download because of "
                   << currentExceptionDiagnosticInformation() << " for " << fmt::log(*file)
                   << ". This is normal if file is in use currently";
    }
  }
}

void BaseEngineIpcReceiver::sendEvictionMetric(const MacFSFile& file, const DownloadError& error) {
  // Reasons other than refusals yield no value and send nothing; the UNEXPECTED_SIZE eviction of
  // an incomplete download is one such case.
  if (const auto reason = cacheEvictionReason(error.reason)) {
    metrics::sendCacheEvictionMetrics(ipcSender_, file.getInodeId(), *reason);
  }
}

}  // namespace kiv
