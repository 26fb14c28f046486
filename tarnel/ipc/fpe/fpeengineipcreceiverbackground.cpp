// Background downloads in File Provider mode: which files take remote updates into the background
// cache, and the eviction that a security policy's refusal requires before one starts.
#include "shared/logging/log.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"

namespace kiv {

bool FpeEngineIpcReceiver::canHaveBackgroundDownload(const MacFSFile& file) {
  return (isMarkedForOffline_(file) || file.isBackgroundDownloadRequired()) && !isOnlineFile(file.getName());
}

bool FpeEngineIpcReceiver::isCachedLocally(const MacFSFile& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  return cache_.isCompletelyDownloaded(file) || cache_.isMaterializedItem(file.getInodeId());
}

// The system keeps a materialized copy that a security policy forbids us to refresh: it must be
// evicted first, and the remote update waits for that.
void FpeEngineIpcReceiver::platformSpecificMFOFileEviction(InodeId inodeId) {
  if (cache_.isMaterializedItem(inodeId) && shieldDisabledDownloadsTracker_.isDownloadDisabledFor(inodeId)) {
    KIV_LOG_INFO << "Adding inodeId: " << inodeId << " to eviction queue";
    itemTracker_.startTracking(inodeId);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
  }
}

}  // namespace kiv
