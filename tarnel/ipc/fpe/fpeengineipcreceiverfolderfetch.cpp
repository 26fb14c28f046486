// Folder fetch reports and the msync collection in File Provider mode: besides the base's
// bookkeeping, the enumeration requests parked until their folder is fetched are released.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv {
namespace {

// The initiator named for the fetch of a folder that leaves the msync collection detached.
constexpr char kProcessName[] = "fpetarnel";
// The fetch is requested; nobody waits for it.
constexpr std::chrono::milliseconds kFpeDetachedFolderFetchWaitTime{0};

InodeId toInodeId(std::int64_t inodeId) {
  return InodeId(static_cast<std::uint64_t>(inodeId));
}

}  // namespace

void FpeEngineIpcReceiver::reportFolderFetched(std::int64_t folderInodeId) {
  KIV_LOG_INFO << "Folder successfully fetched inodeId: " << folderInodeId;
  try {
    std::optional<FSNotifierItem> item;
    {
      CheckableMutexLock lock(engineMutex_);
      const FSFolderPtr folder = fileTreeManager_.getFolder(toInodeId(folderInodeId));
      BaseEngineIpcReceiver::reportFolderFetchedImpl(folder);
      const bool prefetched = folder->wasPreFetched();
      // The enumeration workers hear of every fetch, a prefetch included: a request may wait
      // for a folder that was only prefetched.
      enumerationHandler_.reportFolderFetched(folderInodeId);
      if (!prefetched) {
        item = FSNotifierItem{folder->getLocalPath().string(), folder->getInodeId(), std::nullopt};
      }
    }
    if (item) {
      fpeNotifier_->folderFetched(*item);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFolderFetched", false);
  }
}

void FpeEngineIpcReceiver::reportFolderFetchError(const FolderFetchError& folderFetchError) {
  KIV_LOG_INFO << "folderInodeId: " << folderFetchError.folderInodeId
               << ", reason: " << folderFetchErrorReasonText(folderFetchError);
  try {
    CheckableMutexLock lock(engineMutex_);
    reportFolderFetchErrorImpl(folderFetchError);
    // The enumeration handler takes its fetch reports under the engine-wide mutex; it only
    // queues the answer to the extension.
    if (folderFetchError.__isset.reason) {
      enumerationHandler_.reportFolderFetchError(folderFetchError.folderInodeId, folderFetchError);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFolderFetchError", false);
  }
}

void FpeEngineIpcReceiver::removeFromMsyncCollection(std::int64_t folderInodeId) {
  KIV_LOG_INFO << "Remove folder from msync collection with inodeId: " << folderInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFolderPtr folder = fileTreeManager_.getFolder(toInodeId(folderInodeId));
    if (removeFromMsyncCollectionImpl(folder)) {
      folderFetcher_.tryFetchWithMaxWait(
          folder, lock, kFpeDetachedFolderFetchWaitTime,
          makeFolderFetchAdditionalData(FolderFetchInitiatorProcess{kProcessName, std::nullopt}));
    }
  } catch (const NodeNotFoundException&) {
    KIV_LOG_INFO << "Folder no longer exists, inodeId: " << folderInodeId;
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "removeFromMsyncCollection", false);
  }
}

}  // namespace kiv
