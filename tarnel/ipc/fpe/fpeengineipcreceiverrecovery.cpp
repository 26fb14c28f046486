// Conflict copies and the recoveries of refused edits and moves in File Provider mode.
#include <boost/filesystem/path.hpp>
#include <boost/io/quoted.hpp>
#include <chrono>
#include <optional>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cacherenametx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecopycachefiletx.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/manager/conflictcopyutil.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/runtime/taskexecutor.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// How long a recovery waits for the system cache to be known.
constexpr std::chrono::seconds kCacheReadyTimeout{30};

}  // namespace

// Gives items conflict names and puts back edits and moves that were refused, driving the file
// tree, the cache and the event sender together. The suffix stored here is read by the four calls
// below, so a caller sets it before making them. Each of those takes engineMutex_ before touching
// the tree or the cache and turns an exception into an IPC exception at its end. The two
// recoveries gather what the system must be told while locked and tell it after unlocking, whereas
// the copy queues its follow-up as a task.
void FpeEngineIpcReceiver::setConflictCopyNameSuffix(const std::string& suffix) {
  conflictCopyNameSuffix_ = suffix;
}

// A rename in place: the validation and the move of a sync-application move, without the
// working-set bookkeeping or a file-level event, since the sync application asked for it.
void FpeEngineIpcReceiver::moveItemToConflictCopy(std::string& _return, std::int64_t itemInodeId,
                                                  std::int64_t parentInodeId, const std::string& oldName) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", old name: " << oldName
               << ", current parent: " << parentInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    // The suffix goes between stem and extension: with "Sam", "empty.txt" becomes "empty
    // (Sam).txt".
    const fs::path conflictName = ConflictCopyUtil::getConflictNodeName(*node, conflictCopyNameSuffix_, {});
    KIV_LOG_INFO << "Attempting to move inode " << itemInodeId
                 << " to conflict copy name: " << conflictName.string();
    FSFolderPtr targetParent;
    fs::path targetName;
    // Passing the same parent as both source and destination turns the general move check into a
    // check of a rename. It also fills targetParent and targetName, which executeMove needs, so it
    // has to come first.
    checkValidMoveAndGetTargetParentAndName(node, parentInodeId, parentInodeId, conflictName.string(),
                                            oldName, targetParent, targetName);
    TransactionsOnThread transactions(database_);
    // Both renames join the same set of transactions, so that the cache and the tree are committed
    // together by the one commit() below.
    auto& cacheRenameTx = TransactionsOnThread::add<CacheRenameTx>(cache_);
    auto& renameTx = TransactionsOnThread::add<FileTreeManagerRenameTx>(fileTreeManager_);
    NodeMetadata before;
    NodeMetadata after;
    executeMove(renameTx, cacheRenameTx, node, targetParent, targetName, before, after);
    // Runs before the commit, so that an exception from the handler keeps commit() from being
    // reached.
    dataModificationHandler_.handleNodeRenamedOrMoved(
        BaseDataModificationHandler::SilentModificationEvent(node, true), boost::none, false);
    transactions.commit();
    // The caller gets the name that the move recorded, not the one that was proposed to it.
    _return = after.name;
  } catch (...) {
    // Unwinding has already destroyed the transactions and released the lock when this runs, so
    // the translation happens without engineMutex_.
    translateCurrentExceptionToIPCException(__LINE__, "moveItemToConflictCopy", false);
  }
}

// Adds a second file beside the original, gives it the original's metadata and cached bytes, and
// returns its name. The original keeps its name and place. One lock covers the choice of the name
// and the adding of the file, so no other holder of engineMutex_ can change the folder in between.
void FpeEngineIpcReceiver::copyFileToConflictCopy(std::string& _return, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId;
  try {
    const InodeId inodeId(itemInodeId);
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(inodeId);
    // Checked before the first transaction is added, so a refusal here leaves nothing to undo.
    cache_.verifyCreateConflictCopyRemotely(*file);
    // The copy's create event is stored as an event of this operation.
    FleTrackerForOperation tracker(inodeId, std::nullopt, database_, fleSender_);
    const FSFolderPtr parent = file->getParent();
    const fs::path conflictName = ConflictCopyUtil::getConflictNodeName(*file, conflictCopyNameSuffix_, {});
    const NodeMetadata sourceMetadata = fleFactory_.getCurrentNodeMetadata(*file);

    TransactionsOnThread transactions(database_);
    // The node has to exist first: the metadata, the package flag and the cache copy below are
    // applied to it.
    const FSFilePtr copy =
        TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_).addFile(parent, conflictName, {});
    FpeFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(copy, sourceMetadata);
    // The package flag is set from the source's type: true for MAC_PACKAGE, false for another
    // type.
    TransactionsOnThread::add<SetIsPackageNodeTx>(*copy, sourceMetadata.type == ItemType::MAC_PACKAGE);
    TransactionsOnThread::add<FpeCopyCacheFileTx>(cache_).copyCacheFile(*file, *copy);
    // The event sender joins the transactions before the handler reports the new file, and so
    // before the commit.
    TransactionsOnThread::add<FleSenderTx>(fleSender_);
    dataModificationHandler_.handleNodeAdded(copy, true, boost::none);
    transactions.commit();

    // Read after the commit but still under the lock, so the task gets the copy's metadata as it
    // was committed.
    const NodeMetadata copyMetadata = fleFactory_.getCurrentNodeMetadata(*copy);
    // The task takes engineMutex_ itself, so it can do its work once this call has let go of it.
    // The metadata is captured by value because the local is gone by then, and the receiver has to
    // outlive the queued task.
    executor_->pushTask([this, copyMetadata] {
      CheckableMutexLock taskLock(engineMutex_);
      reuploadedItemsTracker_.processEngineConflictItem(copyMetadata, taskLock);
    });
    _return = copy->getName().string();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "copyFileToConflictCopy", false);
  }
}

// The edit moves into a conflict copy and the file returns to originalNodeMetadata. For example, a
// 7-byte edit of a file recorded as 42 bytes leaves a copy of size 7 and the file at size 42
// without cached data. An earlier copy of the same name is replaced and handed back, so that the
// system can be told to remove it.
void FpeEngineIpcReceiver::fpeReadOnlyEditRecovery(std::int64_t itemInodeId,
                                                   const NodeMetadata& originalNodeMetadata) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << ", file: " << originalNodeMetadata.name;
  try {
    const InodeId inodeId(itemInodeId);
    std::optional<FSNotifierItem> replacedItem;
    {
      CheckableMutexLock lock(engineMutex_);
      // The wait comes before the file is looked up, so the node and its parent are taken from the
      // tree as it is afterwards.
      cache_.checkCacheReady(lock, kCacheReadyTimeout);
      FleTrackerForOperation tracker(inodeId, std::nullopt, database_, fleSender_);
      const FSFilePtr file = fileTreeManager_.getFile(inodeId);
      const FSFolderPtr parent = file->getParent();
      std::optional<InodeId> parentInodeId;
      // Without a parent there is no folder path to build, and the removal is then not announced.
      if (parent) {
        parentInodeId = parent->getInodeId();
      }
      std::optional<FSFilePtr> replaced;
      readOnlyEditRecoveryImpl(lock, file, originalNodeMetadata, replaced, conflictCopyNameSuffix_);
      // The replaced copy has left the tree: its path is the name it had in the file's folder.
      if (replaced && *replaced && parent) {
        replacedItem = FSNotifierItem{(parent->getLocalPath() / (*replaced)->getName()).string(),
                                      (*replaced)->getInodeId(), parentInodeId};
      }
    }
    // The inner block has ended, so the notifier is called without engineMutex_ held.
    if (replacedItem) {
      notifier_->itemRemove(*replacedItem);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "fpeReadOnlyEditRecovery", false);
  }
}

// The "new" parent is the folder the item is put back into, and the "old" one is where the refused
// move had left it. An occupant whose name stands in the way is moved aside under a conflict name,
// and its details come back through the optional arguments.
void FpeEngineIpcReceiver::fpeForbiddenMoveRecovery(std::int64_t itemInodeId, std::int64_t newParentInodeId,
                                                    std::int64_t oldParentInodeId, const std::string& newName,
                                                    const std::string& oldName) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", old name: " << boost::io::quoted(oldName, '&')
               << ", old parent: " << oldParentInodeId << ", new name: " << boost::io::quoted(newName, '&')
               << ", new parent: " << newParentInodeId;
  try {
    const InodeId inodeId(itemInodeId);
    std::optional<InodeId> folderToSignal;
    {
      CheckableMutexLock lock(engineMutex_);
      cache_.checkCacheReady(lock, kCacheReadyTimeout);
      FleTrackerForOperation tracker(inodeId, std::nullopt, database_, fleSender_);
      NodeMetadata itemBefore;
      NodeMetadata itemAfter;
      std::optional<NodeMetadata> movedAsideBefore;
      std::optional<NodeMetadata> movedAsideAfter;
      std::optional<FSNodePtr> movedAsideNode;
      forbiddenMoveRecoveryImpl(lock, itemInodeId, newParentInodeId, oldParentInodeId, newName, oldName,
                                conflictCopyNameSuffix_, itemBefore, itemAfter, movedAsideBefore,
                                movedAsideAfter, movedAsideNode);
      // A rename within one folder leaves the working set as the move recorded it.
      if (newParentInodeId != oldParentInodeId && newParentInodeId != 0 && oldParentInodeId != 0) {
        folderToSignal = dataModificationHandler_.updateWorkingSetAndParentSyncAnchor(
            workingSetChangeTracker_, boost::none, InodeId(oldParentInodeId));
      }
    }
    // Stays empty when the update was skipped or gave no folder. The signal goes out after the
    // lock is released.
    if (folderToSignal) {
      notifier_->signalEnumeration(*folderToSignal);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "fpeForbiddenMoveRecovery", false);
  }
}

}  // namespace kiv
