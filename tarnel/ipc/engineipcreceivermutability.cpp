// Item mutability and the calls the base receiver leaves to its platform.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// The change is committed and the answer filled under the engine mutex, and the system is told
// afterwards. The notifier call is inside the try block too, so an error from it reaches the
// caller although the change has already been committed.
void BaseEngineIpcReceiver::setItemMutability(NodeMetadata& _return, std::int64_t itemInodeId,
                                              bool isMutable) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << ", isMutable: " << isMutable;
  try {
    const InodeId inodeId(itemInodeId);
    CheckableMutexLock lock(engineMutex_);
    setItemMutabilityImpl(_return, inodeId, isMutable, lock);
    // Built while the mutex is still held because it reads the tree. After the unlock only this
    // item is used, not the node.
    const FSNotifierItem item = FSNotifierItem::fromNode(*fileTreeManager_.getFile(inodeId));
    // The notifier waits for the system: not with the engine mutex held.
    lock.unlock();
    notifier_->itemMetadataChange(item);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "setItemMutability", false);
  }
}

// Applied also when the file already has the state asked for: the metadata version still rises
// and the folder is signalled, so the system shows the state the sync application expects.
void BaseEngineIpcReceiver::setItemMutabilityImpl(NodeMetadata& result, InodeId inodeId, bool isMutable,
                                                  CheckableMutexLock& lock) {
  // The caller must already hold the engine mutex and still holds it on return, so
  // setItemMutability can read the same node again without a change in between.
  KIV_ASSERT_LOCK_HELD(lock);
  const FSFilePtr file = fileTreeManager_.getFile(inodeId);
  // Must exist before the next line, which adds its transaction through the thread's current set
  // and not through this variable. An exception before commit() leaves the function with nothing
  // committed.
  TransactionsOnThread transactions(database_);
  TransactionsOnThread::add<FpeFileTreeManagerSetFSNodeMetadataTx>().setMutability(file, isMutable);
  bookkeepingHelper(*file, OperationType::EDIT, lock, nullptr, false, true);
  // Comes before the commit, so a failure here keeps the new state from being committed.
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(file, false));
  transactions.commit();
  // Read after the commit, so that the answer describes the committed state, and still under the
  // mutex.
  result = fleFactory_.getNodeMetadataAtLastConsistentState(*file);
}

// The parameters have no names because nothing reads them. The error is already an IPC exception,
// so this and the methods below need no translation.
void BaseEngineIpcReceiver::sendThumbnail(std::int64_t, const CfThumbnailResponse&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendContextMenu(std::int64_t,
                                            const std::vector<CloudProviderContextMenuItem::type>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendItemState(std::int64_t, const std::vector<SyncIconOverlay::type>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendDeleteApprovalResponse(std::int64_t, DeleteFolderApproval::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendNormalizedPackageChecksum(std::int64_t, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The File Provider receiver answers this call itself: in the move tests a negative size gets
// ITEM_CONFLICT there, not NOT_IMPLEMENTED.
void BaseEngineIpcReceiver::fpeReadOnlyEditRecovery(std::int64_t, const NodeMetadata&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::fpeForbiddenMoveRecovery(std::int64_t, std::int64_t, std::int64_t,
                                                     const std::string&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Throws before the output string is touched, so the caller gets no name for a copy.
void BaseEngineIpcReceiver::moveItemToConflictCopy(std::string&, std::int64_t, std::int64_t,
                                                   const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::copyFileToConflictCopy(std::string&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
