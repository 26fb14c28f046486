// Download results in File Provider mode: the policy tracker of refused downloads, evictions of
// refused files from the system's cache, and the sync application's requests to evict, retry or
// clear one item.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include <boost/chrono/duration.hpp>
#include <optional>

#include "shared/logging/log.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/taskexecutor.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace {

constexpr int kEvictionAttempts = 3;
constexpr int kEvictionRetryPauseMs = 500;
constexpr std::chrono::milliseconds kGSuiteEvictionTimeout{5000};
constexpr char kMfoNotEvictable[] = "MFOed item cannot be evicted";

std::chrono::milliseconds systemEvictionTimeout() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(FpeDomainBase::evictionTimeout);
}

}  // namespace

// A file refused by a policy may be downloaded again once a download of it completes.
void FpeEngineIpcReceiver::platformSpecificDownloadCompleting(InodeId inodeId) {
  shieldDisabledDownloadsTracker_.remove(inodeId);
}

void FpeEngineIpcReceiver::reportDownloadError(const DownloadError& downloadError) {
  KIV_LOG_INFO << "requestId: " << downloadError.requestId << ", reason: " << downloadError.reason
               << ", shouldRemoveRequestId: " << (downloadError.shouldRemoveRequestId ? 1 : 0)
               << ", shouldRetryToDownload: " << (downloadError.shouldRetryToDownload ? 1 : 0);
  CheckableMutexLock lock(engineMutex_);
  try {
    const auto requestId = static_cast<std::uint64_t>(downloadError.requestId);
    if (downloadError.shouldRetryToDownload) {
      downloader_.removeRequest(requestId);
      return;
    }
    // The helper handles a node deleted meanwhile itself (the request goes too); the node is
    // looked up again only for a refused download, which leaves the system's cache.
    const InodeId inodeId = downloader_.getInodeIdFromRequestId(requestId);
    if (reportDownloadErrorHelper(downloadError, lock)) {
      shieldDisabledDownloadsTracker_.add(inodeId);
      handleEviction(fileTreeManager_.getFile(inodeId), lock);
    }
  } catch (const FpeFailedToEvictFileException& failure) {
    metrics::sendSystemCacheEvictionFailureMetric(failure, ipcSender_,
                                                  metrics::FpeEvictionType::PermissionsError);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportDownloadError", false);
  }
}

void FpeEngineIpcReceiver::clearCache(std::int64_t inodeId) {
  KIV_LOG_INFO << "itemInodeId: " << inodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(inodeId));
    if (node->isFile() && isMarkedForOffline_(*node)) {
      KIV_LOG_INFO << "Skipping clearCache for MFO file with inodeId: " << inodeId;
      return;
    }
    dataModificationHandler_.clearCacheFileData(node);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "clearCache", false);
  }
}

void FpeEngineIpcReceiver::evictItemFromSystemCache(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "Evicting item from system cache (for fpe): " << itemInodeId;
  try {
    const InodeId inodeId(itemInodeId);
    CheckableMutexLock lock(engineMutex_);
    if (isMarkedForOffline_(inodeId)) {
      KIV_LOG_INFO << kMfoNotEvictable << ": " << inodeId;
      metrics::sendSystemCacheEvictionFailureMetric(inodeId, std::string(kMfoNotEvictable), std::nullopt,
                                                    ipcSender_,
                                                    metrics::FpeEvictionType::CoauthoringEnhancement);
      return;
    }
    // The system may take up to the eviction time-out: the one-way call returns at once.
    executor_->pushTask([this, inodeId] {
      KIV_LOG_INFO << "Evicting itemInodeId from system cache: " << inodeId;
      try {
        domain_.evictItemFromSystemCache(inodeId, systemEvictionTimeout());
        metrics::sendSystemCacheEvictionSuccessMetric(inodeId, ipcSender_,
                                                      metrics::FpeEvictionType::CoauthoringEnhancement);
      } catch (const FpeFailedToEvictFileException& failure) {
        metrics::sendSystemCacheEvictionFailureMetric(failure, ipcSender_,
                                                      metrics::FpeEvictionType::CoauthoringEnhancement);
      }
    });
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "evictItemFromSystemCache", false);
  }
}

void FpeEngineIpcReceiver::retryDownloadForItem(std::int64_t itemInodeId,
                                                DownloadReason::type downloadReason) {
  try {
    const InodeId inodeId(itemInodeId);
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    const NodeMetadata metadata = fleFactory_.getCurrentNodeMetadata(*file);
    try {
      downloader_.scheduleDownload(ScheduleDownloadParams{inodeId, static_cast<std::uint64_t>(metadata.size),
                                                          metadata.type, downloadReason, "", std::nullopt});
    } catch (const std::exception&) {
      // The extension waits for this item's contents: it learns that they will not come.
      KIV_LOG_ERROR << "scheduleDownload failed in retryDownloadForItem for inodeId: " << inodeId;
      localDataManager_.reportRetryDownloadScheduleFailed(inodeId, TarnelDownloadError::VersionMismatch,
                                                          lock);
    }
  } catch (const NodeNotFoundException&) {
    KIV_LOG_ERROR
        << "Calling retry download for node that was deleted. Ignoring schedule for download on nodeId:"
        << itemInodeId;
    translateCurrentExceptionToIPCException(__LINE__, "retryDownloadForItem", false);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "retryDownloadForItem", false);
  }
}

void FpeEngineIpcReceiver::platformSpecificEvictGSuiteFile(InodeId inodeId) {
  try {
    evictFromSystemCacheWithRetry(inodeId, kGSuiteEvictionTimeout);
  } catch (const FpeFailedToEvictFileException& failure) {
    metrics::sendSystemCacheEvictionFailureMetric(failure, ipcSender_,
                                                  metrics::FpeEvictionType::GSuiteRename);
  }
}

// A file marked for offline use keeps its content: the system is told to enumerate it again and
// the item tracker has it downloaded anew, once; any other materialized file leaves the system's
// cache so that the refused content is no longer served.
void FpeEngineIpcReceiver::handleEviction(const FSFilePtr& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const InodeId inodeId = file->getInodeId();
  const bool markedForOffline = isMarkedForOffline_(inodeId);
  const bool materialized = cache_.isMaterializedItem(inodeId);

  if (markedForOffline && !itemTracker_.contains(inodeId) && materialized) {
    {
      TransactionsOnThread transactions(database_);
      bookkeepingHelper(*file, OperationType::NOTIFY, lock, nullptr, false, false);
      transactions.commit();
    }
    lock.whileUnlocked([&] {
      fpeNotifier_->signalEnumeration(inodeId);
      itemTracker_.startTracking(inodeId);
    });
    return;
  }
  if (markedForOffline || !materialized) {
    return;
  }
  lock.whileUnlocked([&] { domain_.evictItemFromSystemCache(inodeId, systemEvictionTimeout()); });
}

// The pause goes through the receiver's clock, so that it costs a test no time.
void FpeEngineIpcReceiver::evictFromSystemCacheWithRetry(InodeId inodeId, std::chrono::milliseconds timeout) {
  for (int attempt = 1;; ++attempt) {
    try {
      domain_.evictItemFromSystemCache(inodeId, timeout);
      return;
    } catch (const FpeFailedToEvictFileException& failure) {
      if (attempt == kEvictionAttempts) {
        throw;
      }
      KIV_LOG_INFO << "Eviction failed for inodeId: " << inodeId << ", retrying in " << kEvictionRetryPauseMs
                   << "ms. Error: " << failure.what();
      clock_.sleepFor(boost::chrono::milliseconds(kEvictionRetryPauseMs));
    }
  }
}

}  // namespace kiv
