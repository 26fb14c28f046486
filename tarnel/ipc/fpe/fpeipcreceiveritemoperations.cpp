// The extension's item operations: creation, modification, deletion, content fetches, packages,
// the materialized set, menu actions and download cancellation.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "sync_constants.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/ipcsender.h"

namespace kiv {

std::int64_t FpeIpcReceiver::itemCreated(const FpeNodeMetadata& fpeNodeMetadata) {
  KIV_LOG_INFO << " fpeNodeMetadata: " << fpeNodeMetadata;
  try {
    const auto [inodeId, notifierItem] = localDataManager_->itemCreated(fpeNodeMetadata);
    if (notifierItem) {
      notifier_->itemAdd(true, *notifierItem);
    }
    return inodeId ? static_cast<std::int64_t>(inodeId->get()) : -1;
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "itemCreated");
  }
}

void FpeIpcReceiver::itemModified(const FpeNodeMetadata& fpeNodeMetadata) {
  KIV_LOG_INFO << " fpeNodeMetadata: " << fpeNodeMetadata;
  try {
    if (const std::optional<FSNotifierItem> notifierItem = localDataManager_->itemModified(fpeNodeMetadata)) {
      notifier_->itemMetadataChange(*notifierItem);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "itemModified");
  }
}

void FpeIpcReceiver::itemDeleted(std::int64_t inodeId, bool isRecursive) {
  KIV_LOG_INFO << " inodeId: " << inodeId << " isRecursive: " << (isRecursive ? 1 : 0);
  try {
    if (const std::optional<FSNotifierItem> notifierItem =
            localDataManager_->itemDeleted(InodeId(static_cast<std::uint64_t>(inodeId)), isRecursive)) {
      notifier_->itemRemove(*notifierItem);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "itemDeleted");
  }
}

// Progress, completion and errors reach the extension later through the extension sender.
void FpeIpcReceiver::fetchItemContentsAsync(std::int64_t inodeId) {
  KIV_LOG_INFO << "inodeId: " << inodeId;
  try {
    localDataManager_->fetchContentsAsync(InodeId(static_cast<std::uint64_t>(inodeId)));
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "fetchItemContentsAsync");
  }
}

void FpeIpcReceiver::cancelDownload(std::int64_t inodeId) {
  KIV_LOG_INFO << "inodeId: " << inodeId;
  try {
    localDataManager_->cancelDownloadAndClearCache(InodeId(static_cast<std::uint64_t>(inodeId)), false);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "cancelDownload");
  }
}

void FpeIpcReceiver::importDidFinish() {
  try {
    CheckableMutexLock lock(engineMutex_);
    reimportTracker_.stopTrackingReimport();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "importDidFinish");
  }
}

// The extension stages a package's folder in the domain's temporary directory and names its
// archives there; the drive's own folder is the system's, never a place to zip from or into.
void FpeIpcReceiver::checkRelayedPath(const std::string& path) const {
  const std::optional<boost::filesystem::path> temporaryDirectory = domain_.getTemporaryDirectory();
  if (temporaryDirectory && FpeContentPath::isReachableInside(*temporaryDirectory, path)) {
    return;
  }
  KIV_LOG_ERROR << "Refusing path " << path << ": not reachable inside the domain's temporary directory";
  // The code of a content path that the content-path check refuses (not of a missing one).
  throw util::ipc::IpcFpeException(FSErrorCode::UNSPECIFIED_ERROR);
}

// The sync application answers with its identifier of the request at once; the outcome comes
// later as zipFolderContentsResponse.
std::int64_t FpeIpcReceiver::zipFolderContents(const std::string& contentPath, const std::string& pathToZip) {
  try {
    checkRelayedPath(contentPath);
    checkRelayedPath(pathToZip);
    return ipcSender_.zipFolderContents(contentPath, pathToZip);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "zipFolderContents");
  }
}

std::int64_t FpeIpcReceiver::unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) {
  try {
    checkRelayedPath(contentPath);
    checkRelayedPath(pathToUnzip);
    return ipcSender_.unzipPackage(contentPath, pathToUnzip);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "unzipPackage");
  }
}

void FpeIpcReceiver::updateMaterializedSet(const std::vector<std::int64_t>& addedItemIds,
                                           const std::vector<std::int64_t>& deletedItemIds,
                                           bool enumeratedFromScratch) {
  try {
    CheckableMutexLock lock(engineMutex_);
    std::vector<InodeId> added;
    added.reserve(addedItemIds.size());
    for (const std::int64_t id : addedItemIds) {
      const InodeId inodeId(static_cast<std::uint64_t>(id));
      if (fileTreeManager_.exists(inodeId)) {
        added.push_back(inodeId);
      }
    }
    // A deleted item may already be gone from the tree; the tracker still has to forget it.
    std::vector<InodeId> deleted;
    deleted.reserve(deletedItemIds.size());
    for (const std::int64_t id : deletedItemIds) {
      deleted.emplace_back(static_cast<std::uint64_t>(id));
    }
    cache_.updateMaterializedItemsTracker(added, deleted, enumeratedFromScratch);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "updateMaterializedSet");
  }
}

void FpeIpcReceiver::performFpeAction(const std::vector<std::int64_t>& inodeIds,
                                      CloudProviderContextMenuItem::type menuItem) {
  try {
    std::vector<TarnelToFpeNodeMetadata> records;
    records.reserve(inodeIds.size());
    {
      // One unknown item fails the whole action before anything reaches the sync application.
      CheckableMutexLock lock(engineMutex_);
      for (const std::int64_t id : inodeIds) {
        const FSNodePtr node = fileTreeManager_.getNode(InodeId(static_cast<std::uint64_t>(id)));
        records.push_back(fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*node, std::nullopt));
      }
    }
    std::vector<NodeMetadata> items;
    items.reserve(records.size());
    for (const TarnelToFpeNodeMetadata& record : records) {
      items.push_back(fleFactory_.convertTarnelToFpeNodeMetadataToNodeMetadata(record));
    }
    ipcSender_.performAction(items, menuItem, g_sync_constants.ContextMenuSourceType);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "performFpeAction");
  }
}

}  // namespace kiv
