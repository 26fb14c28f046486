// Remote deletes, and the copy handlers that only the File Provider receiver serves.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include <string>

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachedeletetx.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachedeletetx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerdeletetx.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

void BaseEngineIpcReceiver::deleteItem(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    deleteItemImpl(node, false, std::nullopt, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "deleteItem", false);
  }
}

void BaseEngineIpcReceiver::copyFile(NodeMetadata&, std::int64_t, const std::string&) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::copyFileToTempStorage(FileCopyResult&, std::int64_t, const std::string&) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::deleteItemImpl(const FSNodePtr& node, bool isPrune,
                                           std::optional<FSErrorCode::type> reason,
                                           CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The drive's root is never removed nor detached: either would leave the drive without a
  // folder to list. Refused before anything changes.
  if (node->getInodeId() == BaseFSFolder::getRootFolderInodeId()) {
    KIV_LOG_INFO << "Deleting the root folder not supported.";
    throw util::ipc::IpcFSException(FSErrorCode::NOT_SUPPORTED);
  }
  TransactionsOnThread transactions(database_);
  auto& cacheDeleteTx = TransactionsOnThread::add<CacheDeleteTx>(cache_);
  auto& backgroundCacheDeleteTx = TransactionsOnThread::add<BackgroundCacheDeleteTx>(backgroundCache_);
  auto& deleteTx = TransactionsOnThread::add<FileTreeManagerDeleteTx>(fileTreeManager_);

  const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(node);
  if (file) {
    cache_.verifyCanDeleteRemotely(*file);
  }
  if (const FSFolderPtr folder = std::dynamic_pointer_cast<MacFSFolder>(node);
      folder && (reason || folder->getChildrenCount() != 0)) {
    const FSErrorCode::type code = reason.value_or(FSErrorCode::NOT_EMPTY);
    // A pruned folder that still has children stays as it is: the pruner comes back to it.
    if (reason || !isPrune) {
      folder->setDetached();
      KIV_LOG_INFO << "Making folder detached: " << fmt::log(*folder) << ", reason = " << code;
    }
    dataModificationHandler_.handleNodeUpdated(
        BaseDataModificationHandler::SilentModificationEvent(node, false));
    transactions.commit();
    throw util::ipc::IpcFSException(code);
  }

  // Read while the node is still in the tree.
  const FSNotifierItem item = FSNotifierItem::fromNode(*node);
  const std::string nodeText = fmt::log(*node);
  const FSFolderPtr parent = node->getParent();

  bool backgroundRemoved = false;
  if (file) {
    cacheDeleteTx.deleteCacheFileRemotely(*file, lock);
    backgroundRemoved = backgroundCacheDeleteTx.deleteCacheFile(file);
  }
  deleteTx.deleteNode(node);
  if (isPrune) {
    KIV_LOG_DEBUG
        << "Skipping parent version increment and tracking for Working Set/Tombstone for pruned item  "
        << nodeText;
  } else {
    bookkeepingHelper(*node, OperationType::REMOVE, lock, parent, false, false);
  }
  dataModificationHandler_.handleNodeDeleted(BaseDataModificationHandler::SilentModificationEvent(node, true),
                                             parent, true, backgroundRemoved, !isPrune);
  transactions.commit();

  // The notifier waits for the system: not with the engine mutex held. The caller gets its
  // lock back also when the notifier fails.
  lock.whileUnlocked([&] { notifier_->itemRemove(item); });
}

}  // namespace kiv
