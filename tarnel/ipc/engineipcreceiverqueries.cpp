// Item queries of the sync application: path, ancestors, children and mark for offline. They
// read the tree under the engine-wide mutex and change nothing.
#include <algorithm>
#include <gsl/gsl>

#include "shared/logging/log.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/syncablenames.h"

namespace kiv {

// The lock lives inside the try block, so the mutex is released before the handler translates an
// error. The same holds for the other queries here.
void BaseEngineIpcReceiver::getPathByInode(std::string& _return, std::int64_t itemInodeId) {
  KIV_LOG_DEBUG << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    _return = fileTreeManager_.getNode(InodeId(itemInodeId))->getLocalPath().string();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getPathByInode", false);
  }
}

void BaseEngineIpcReceiver::getAncestorInodesByInode(std::vector<std::int64_t>& _return,
                                                     std::int64_t itemInodeId) {
  KIV_LOG_DEBUG << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    // Cleared only after the lookup has succeeded, as the caller's vector may hold old entries.
    _return.clear();
    // Nearest folder first and without the item itself: for /docs/inner/a.txt the answer is inner,
    // docs, root. A node without a parent gives an empty list.
    for (FSFolderPtr ancestor = node->getParent(); ancestor; ancestor = ancestor->getParent()) {
      _return.push_back(ancestor->getInodeId().toIpc());
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getAncestorInodesByInode", false);
  }
}

void BaseEngineIpcReceiver::getItemMetadataByParentInodeAndName(NodeMetadata& _return,
                                                                std::int64_t parentInodeId,
                                                                const std::string& itemName) {
  KIV_LOG_DEBUG << "parentInodeId: " << parentInodeId << ", itemName: " << itemName;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFolderPtr folder = fileTreeManager_.getFolder(InodeId(parentInodeId));
    const FSNodePtr child = folder->getChild(itemName);
    if (!child) {
      // Thrown inside the try block, so it goes through the same translation as a failed folder
      // lookup.
      throw util::ipc::IpcFSException(FSErrorCode::ITEM_DOESNT_EXIST);
    }
    _return = fleFactory_.getNodeMetadataAtLastConsistentState(*child);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItemMetadataByParentInodeAndName", false);
  }
}

void BaseEngineIpcReceiver::getAllSyncableChildItemMetadatasByParentInode(std::vector<NodeMetadata>& _return,
                                                                          std::int64_t parentInodeId) {
  // The collector puts the batches together in the caller's vector. Another sink can take them one
  // by one from the same listing.
  ChildListingCollector collector(_return);
  listSyncableChildren(parentInodeId, collector);
}

void BaseEngineIpcReceiver::listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) {
  // Records go on in batches of this many, so that they are encoded while the rest are built.
  constexpr std::size_t kBatchRecords = 1024;
  KIV_LOG_DEBUG << "parentInodeId: " << parentInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFolderPtr folder = fileTreeManager_.getFolder(InodeId(parentInodeId));
    // Without this check the caller could take an incomplete list of children for the whole
    // folder.
    if (!folder->areChildrenNodesReady()) {
      throw util::ipc::IpcFSException(FSErrorCode::FOLDER_NOT_FETCHED);
    }
    // The answer's length comes before its records.
    std::vector<const MacFSNode*> syncable;
    syncable.reserve(folder->getChildrenCount());
    // The plain pointers stay usable because the engine mutex is held until the last batch has
    // gone to the sink.
    folder->forEachChild([&](const MacFSNode& child) {
      if (isNodeSyncable(child)) {
        syncable.push_back(&child);
      }
    });
    // The count must match the records that follow, which is why the children are filtered first.
    // A count that does not fit 32 bits throws here instead of being cut off.
    sink.begin(gsl::narrow<std::uint32_t>(syncable.size()));
    // The children share the folder's path and ancestors: worked out once, not once per child.
    const FleSiblings siblings(*folder);
    // Copied over a reused record, so that fields set for an earlier child do not show up in the
    // next one.
    static const NodeMetadata kDefaultRecord;
    std::vector<NodeMetadata> batch;
    batch.reserve(std::min(kBatchRecords, syncable.size()));
    std::size_t built = 0;  // the batch's records for this batch; the rest are the sink's, done with
    for (const MacFSNode* child : syncable) {
      // Built in place in the batch: the generated record has no move constructor.
      NodeMetadata& metadata = built < batch.size() ? (batch[built] = kDefaultRecord) : batch.emplace_back();
      ++built;
      fleFactory_.buildAcceptedChildNodeMetadata(metadata, *child, siblings);
      metadata.__set_isHidden(child->getFSHidden());
      metadata.__set_isMarkedForOffline(isMarkedForOffline_(*child));
      // With 2500 syncable children the loop sends 1024 and 1024, and the last 452 go out below
      // it.
      if (built == kBatchRecords) {
        batch.resize(built);
        sink.add(batch);
        built = 0;
      }
    }
    // With exactly 2048 children nothing is left and no empty batch is sent. An empty folder gets
    // begin(0) and no batch.
    if (built > 0) {
      // Cuts off records left from the batch before: in the example the vector shrinks from 1024
      // to 452.
      batch.resize(built);
      sink.add(batch);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getAllSyncableChildItemMetadatasByParentInode", false);
  }
}

std::int64_t BaseEngineIpcReceiver::getFileId(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

bool BaseEngineIpcReceiver::getMarkForOffline(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    return isMarkedForOffline_(InodeId(itemInodeId));
  } catch (...) {
    // There is no return after this call, so the translation has to end by throwing.
    translateCurrentExceptionToIPCException(__LINE__, "getMarkForOffline", false);
  }
}

}  // namespace kiv
