// Item lookups, sync anchors, reserved inodes, enumerator registration and enumeration entry.
#include <boost/exception_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/deletetombstonemanagerregisterenumeratortx.h"
#include "tarnel/fpe/domain/deletetombstonemanagerunregisterenumeratortx.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationsizecheck.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/exception/workingsetexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

// Used twice: as the reason given to the exit signal and as the message of the exception the
// extension receives.
constexpr char kWorkingSetLimitExceeded[] =
    "Number of nodes in File tree exceeds the maximum item count for Working Set";

// boost::current_exception needs an exception in flight, so one is thrown and caught on the spot
// to obtain a pointer for the exit signal.
boost::exception_ptr workingSetLimitExceeded() {
  try {
    KIV_THROW(FpeMaxItemCountForWorkingSetExceededException()
              << exceptionExceptionMessage(kWorkingSetLimitExceeded));
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace

// Takes the lock and leaves the work to getItemSyncAnchorImpl, which asserts that the mutex is
// held.
std::int64_t FpeIpcReceiver::getItemSyncAnchor(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    return getItemSyncAnchorImpl(itemInodeId);
  } catch (...) {
    // Has to leave by throwing: no return statement follows, and the function must yield a value.
    // The other value-returning call below relies on this too.
    translateCurrentExceptionToIPCException(__LINE__, "getItemSyncAnchor");
  }
}

std::int64_t FpeIpcReceiver::getWorkingSetSyncAnchor() {
  try {
    CheckableMutexLock lock(engineMutex_);
    const std::uint64_t anchor = workingSetChangeTracker_.getCurrentWorkingSetSyncAnchor();
    KIV_LOG_INFO << "Current Working Set Sync Anchor: " << anchor;
    // Anchors are unsigned in the engine but signed on the channel, so the value is converted on
    // the way out.
    return static_cast<std::int64_t>(anchor);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getWorkingSetSyncAnchor");
  }
}

// Only hands the request over; the items are not part of this call's reply. When the accept check
// declines, nothing is queued and the call still returns normally.
void FpeIpcReceiver::enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest) {
  KIV_LOG_DEBUG << "enumerationRequest: " << enumerationRequest;
  try {
    if (acceptFolderEnumerationRequest(enumerationRequest, *fpeSender_)) {
      enumerationHandler_.addFolderRequest(enumerationRequest);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enumerateFolderItemsAsync");
  }
}

// Same pattern as enumerateFolderItemsAsync, with its own check and its own handler entry for
// changes since an earlier state.
void FpeIpcReceiver::enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest) {
  KIV_LOG_DEBUG << "enumerationRequest: " << enumerationRequest;
  try {
    if (acceptFolderChangeEnumerationRequest(enumerationRequest, *fpeSender_)) {
      enumerationHandler_.addFolderChangeEnumerationRequest(enumerationRequest);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enumerateFolderChangesAsync");
  }
}

// Checks the size of the whole file tree before anything is queued. Too many nodes stops the
// engine as well as failing the call.
void FpeIpcReceiver::enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest) {
  KIV_LOG_INFO << "enumerationRequest: " << enumerationRequest;
  std::size_t totalNodes = 0;
  {
    // The lock covers only the count. It is released before the exit signal is raised and before
    // the request is queued.
    CheckableMutexLock lock(engineMutex_);
    totalNodes = fileTreeManager_.getTotalNodes();
  }
  // Outside the catch-all: the extension gets the failure as it is while the engine stops.
  if (static_cast<std::uint64_t>(totalNodes) > workingSetMaxItemCount_) {
    KIV_LOG_INFO << "Total number of nodes in File tree: " << totalNodes;
    // Must come before the throw, which leaves the function. It gets its own exception object,
    // separate from the one thrown to the extension.
    exitSignal_(kWorkingSetLimitExceeded, workingSetLimitExceeded());
    KIV_THROW(FpeMaxItemCountForWorkingSetExceededException()
              << exceptionExceptionMessage(kWorkingSetLimitExceeded));
  }
  try {
    if (acceptWorkingSetEnumerationRequest(enumerationRequest, *fpeSender_)) {
      enumerationHandler_.addWorkingSetEnumerationRequest(enumerationRequest);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enumerateWorkingSetItemsAsync");
  }
}

// Queues a request for changes only. The node count is checked in enumerateWorkingSetItemsAsync,
// not here.
void FpeIpcReceiver::enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& enumerationRequest) {
  KIV_LOG_INFO << "enumerationRequest: " << enumerationRequest;
  try {
    if (acceptWorkingSetChangeEnumerationRequest(enumerationRequest, *fpeSender_)) {
      enumerationHandler_.addWorkingSetChangeEnumerationRequest(enumerationRequest);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enumerateWorkingSetChangesAsync");
  }
}

// Answers from the file tree. An inode that is merely reserved has no node yet and is reported as
// a missing item, while a wholly unknown inode keeps its original lookup error.
void FpeIpcReceiver::getItem(TarnelToFpeNodeMetadata& _return, std::int64_t itemInodeId) {
  KIV_LOG_DEBUG << "inodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    FSNodePtr node;
    try {
      node = fileTreeManager_.getNode(InodeId(static_cast<std::uint64_t>(itemInodeId)));
    } catch (const NodeNotFoundException&) {
      // Reached only when the tree has no such node. Other failures of getNode skip this handler
      // and go to the outer one.
      const std::optional<FpeReservedInodeEntry> reserved =
          database_.getReservedInodeEntryForInode(InodeId(static_cast<std::uint64_t>(itemInodeId)));
      if (!reserved) {
        // Rethrows the NodeNotFoundException being handled, so the outer catch translates that
        // error itself.
        throw;
      }
      KIV_LOG_DEBUG << "retrieving inodeId: " << itemInodeId << " for kivId: " << reserved->kivId
                    << " and itemType: " << static_cast<int>(reserved->itemType);
      // Thrown inside the inner handler, so it also passes through the outer catch before leaving
      // the method.
      throw util::ipc::IpcFpeException(FSErrorCode::ITEM_DOESNT_EXIST, itemInodeId);
    }
    _return = fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*node, std::nullopt);
    // Completes the metadata built on the line before, so the order matters. The lock is handed
    // over because the mutex is still held.
    enumerationHandler_.updateIconOverlaysAndMenuForTarnelToFpeNodeMetadata(_return, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItem");
  }
}

void FpeIpcReceiver::getItemByParentAndName(TarnelToFpeNodeMetadata& _return, std::int64_t parentInodeId,
                                            const std::string& name) {
  KIV_LOG_DEBUG << "Parent inodeId: " << parentInodeId << " name: " << name;
  try {
    // A name that is not one plain component would reach another item than the one asked for.
    requireValidNodeName(name);
    // Taken after the name check, which needs no engine state.
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr parent = fileTreeManager_.getNode(InodeId(static_cast<std::uint64_t>(parentInodeId)));
    // The child is found by path: the parent's inode gives its local path and the name is
    // appended. A parent at "a/b" and the name "c" look up "a/b/c". Either lookup may throw if
    // there is no such node.
    const FSNodePtr node = fileTreeManager_.getNode(parent->getLocalPath() / name);
    _return = fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*node, std::nullopt);
    enumerationHandler_.updateIconOverlaysAndMenuForTarnelToFpeNodeMetadata(_return, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItemByParentAndName");
  }
}

// Records the enumerator with the tombstone manager and the modification handler, then lets a
// folder refresh its contents if needed. All of it happens under one hold of the mutex.
void FpeIpcReceiver::registerEnumerator(const std::string& enumeratorIdentifier, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "enumeratorIdentifier: " << enumeratorIdentifier << " itemInodeId: " << itemInodeId;
  try {
    const InodeId inodeId(static_cast<std::uint64_t>(itemInodeId));
    CheckableMutexLock lock(engineMutex_);
    TransactionsOnThread transactions(database_);
    // Adds the tombstone manager's part to the transaction opened above, so it is committed along
    // with the database changes.
    auto& registration =
        TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(deleteTombstoneManager_);
    // When this returns false, the handler is not told and nothing is committed, but the refetch
    // check below still runs.
    if (registration.registerEnumerator(enumeratorIdentifier, inodeId)) {
      dataModificationHandler_.registerEnumerator(inodeId, enumeratorIdentifier);
      transactions.commit();
    }
    // Comes after the commit, so a registration already committed stands even if this lookup
    // throws for an unknown inode.
    const FSNodePtr node = fileTreeManager_.getNode(inodeId);
    // Guards the cast below: only folders have contents to refetch.
    if (node->isFolder()) {
      localDataManager_->refetchIfNecessary(std::static_pointer_cast<MacFSFolder>(node),
                                            FolderFetchInitiatorProcess{"fpetarnel", 0});
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "registerEnumerator");
  }
}

// Mirrors the registration, but commits in every case that does not throw and looks up no node, so
// it does not depend on the item still being in the tree.
void FpeIpcReceiver::unregisterEnumerator(const std::string& enumeratorIdentifier, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "enumeratorIdentifier: " << enumeratorIdentifier << " itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    TransactionsOnThread transactions(database_);
    auto& unregistration =
        TransactionsOnThread::add<DeleteTombstoneManagerUnregisterEnumeratorTx>(deleteTombstoneManager_);
    unregistration.unregisterEnumerator(enumeratorIdentifier,
                                        InodeId(static_cast<std::uint64_t>(itemInodeId)));
    // Needs only the identifier, whereas the tombstone manager above is given the inode as well.
    dataModificationHandler_.unregisterEnumerator(enumeratorIdentifier);
    transactions.commit();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "unregisterEnumerator");
  }
}

// An inode without a reservation is a normal answer, not an error: found is false, and kivId and
// itemType are left unset. Callers should look at found first.
void FpeIpcReceiver::getReservedInodeLookup(ReservedInodeLookup& _return, std::int64_t inodeId) {
  try {
    CheckableMutexLock lock(engineMutex_);
    const std::optional<FpeReservedInodeEntry> reserved =
        database_.getReservedInodeEntryForInode(InodeId(static_cast<std::uint64_t>(inodeId)));
    _return.__set_found(reserved.has_value());
    if (reserved) {
      _return.__set_kivId(reserved->kivId);
      _return.__set_itemType(reserved->itemType);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getReservedInodeLookup");
  }
}

// Expects the caller to hold engineMutex_. An unknown inode makes getNode throw, which the public
// method turns into an IPC exception.
std::int64_t FpeIpcReceiver::getItemSyncAnchorImpl(std::int64_t itemInodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const FSNodePtr node = fileTreeManager_.getNode(InodeId(static_cast<std::uint64_t>(itemInodeId)));
  const std::uint64_t anchor = node->getSyncAnchor();
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << " Sync Anchor: " << anchor;
  return static_cast<std::int64_t>(anchor);
}

}  // namespace kiv
