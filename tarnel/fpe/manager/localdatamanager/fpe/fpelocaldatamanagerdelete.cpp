// Deletions that the extension reports, with the working-set and tombstone bookkeeping that lets
// its enumerations see them.
#include <vector>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Deletes one item, or a folder with all below it, in a single transaction. Returns the deleted
// item's former place for the notification, or nothing when it was already gone.
std::optional<FSNotifierItem> FpeLocalDataManager::itemDeleted(InodeId inodeId, bool recursive) {
  KIV_LOG_INFO << "Deleting inodeId: " << inodeId << ", recursive: " << (recursive ? 1 : 0);
  CheckableMutexLock lock(mutex_);
  const FleTrackerForOperation tracker(inodeId, FpeOperationType::Delete, database_, fleSender_);
  // Declared after the tracker, so on an error the open transaction is destroyed before the
  // tracker is.
  TransactionsOnThread scope(database_);
  const FSNodePtr node = fileTreeManager_.maybeGetNode(inodeId);
  // A repeated deletion is answered as done and not as an error.
  if (!node || node->isDeleted()) {
    KIV_LOG_INFO << "Node inodeId: " << inodeId << " is already deleted.";
    return std::nullopt;
  }
  // Path and parent are read before the removal, because the returned item needs the place the
  // node had.
  const boost::filesystem::path path = node->getLocalPath();
  const FSFolderPtr parent = node->getParent();
  if (!parent) {
    // The drive's root is never removed: its recursive deletion would empty the whole drive.
    KIV_LOG_ERROR << "Refusing to delete the root folder inodeId: " << inodeId;
    FpeOperationException exception;
    exception.__set_errorCode(FSErrorCode::NOT_SUPPORTED);
    exception.__set_itemInodeId(inodeId.toIpc());
    throw exception;
  }
  if (const auto* folder = dynamic_cast<const MacFSFolder*>(node.get())) {
    if (recursive) {
      // Collected first: the removals change the folders being walked.
      std::vector<InodeId> descendants;
      // Bottom-up order puts children before their folder, so each folder is empty when its turn
      // comes.
      folder->forEachLevelOfChildrenBottomUp(
          [&descendants](MacFSNode& descendant) { descendants.push_back(descendant.getInodeId()); });
      for (const InodeId descendant : descendants) {
        // For A/B/c the order is c, B, then A. Only the last removal, that of A, includes the
        // ancestors in its bookkeeping.
        deleteNodeImpl(fileTreeManager_.getNode(descendant), lock, false);
      }
    } else if (!folder->isEmpty()) {
      KIV_LOG_ERROR << "Non-recursive delete request for a non-empty folder inodeId: " << inodeId;
      // Leaving by exception skips the commit, so the refused request changes nothing.
      KIV_THROW(DirectoryNotEmptyException()
                << exceptionPathObject(path) << exceptionInodeIdObject(inodeId.get()));
    }
  }
  deleteNodeImpl(node, lock, true);
  scope.commit();
  FSNotifierItem item{path.string(), inodeId, std::nullopt};
  if (parent) {
    item.parentInodeId = parent->getInodeId();
  }
  return item;
}

// Adds the working-set bookkeeping to the base class's deletion, which both the requested item and
// its descendants go through.
void FpeLocalDataManager::deleteNodeImpl(std::shared_ptr<MacFSNode> node, CheckableMutexLock& lock,
                                         bool includeAncestors) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Taken before the base deletion and handed on separately, so the bookkeeping does not depend on
  // the removed node still knowing its parent.
  const FSFolderPtr parent = node->getParent();
  BaseLocalDataManager::deleteNodeImpl(node, boost::none);
  bookkeepingHelper(*node, OperationType::REMOVE, lock, includeAncestors, parent);
}

void FpeLocalDataManager::bookkeepingHelper(MacFSNode& node, OperationType::type type,
                                            CheckableMutexLock& lock, bool includeAncestors,
                                            std::shared_ptr<MacFSFolder> parent) {
  dataModificationHandler_.performBookkeepingForWorkingSet(node.getInodeId(), type, lock, parent,
                                                           deleteTombstoneManager_, workingSetChangeTracker_,
                                                           true, includeAncestors, false);
}

}  // namespace kiv
