// The working-set and delete-tombstone bookkeeping of FpeDataModificationHandler.
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/deletetombstoneadddeleteditemforfoldertx.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/domain/workingsetchangetrackeraddchangetx.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

constexpr unsigned int kSyncAnchor = IncrementFSNodeAttributeTx::kSyncAnchor;
constexpr unsigned int kMetadataVersion = IncrementFSNodeAttributeTx::kMetadataVersion;
constexpr unsigned int kBothVersions =
    IncrementFSNodeAttributeTx::kContentVersion | IncrementFSNodeAttributeTx::kMetadataVersion;

// The item's parent, or null for the root, which the caller then leaves alone: it has no parent
// whose anchor could tell the system of the change.
FSFolderPtr parentOrLog(const MacFSNode& node, const char* operation) {
  // The node is taken as const, so getParent is expected to give a pointer to a const folder. The
  // cast drops that const because callers go on to raise the parent's sync anchor.
  FSFolderPtr parent = std::const_pointer_cast<MacFSFolder>(node.getParent());
  if (!parent) {
    KIV_LOG_WARNING << operation << " of inodeId " << node.getInodeId()
                    << " without a parent folder: no sync anchor to update";
  }
  return parent;
}

}  // namespace

// Each operation raises the sync anchor of the folder concerned and records the item in the
// working-set tracker; only REMOVE also leaves a delete tombstone. `folder` is the folder the item
// was in before a REMOVE or MOVE, and the other cases ask the tree for the parent instead.
// `addAncestorChanges` counts only for REMOVE, since the other cases ask for ancestors outright,
// and `metadataOnly` counts only for EDIT.
void FpeDataModificationHandler::performBookkeepingForWorkingSet(
    InodeId item, OperationType::type operation, CheckableMutexLock& lock, const FSFolderPtr& folder,
    DeleteTombstoneManager& tombstones, WorkingSetChangeTracker& tracker, bool skipItemVersions,
    bool addAncestorChanges, bool metadataOnly) {
  // The lock is passed as proof that the caller holds this handler's mutex. Owning a lock on some
  // other mutex is refused too, because it would not protect the tree and tracker used below.
  if (!lock.owns_lock() || lock.mutex() != &mutex_) {
    KIV_THROW(LockNotAcquiredException());
  }
  const int value = static_cast<int>(operation);
  // The switch has no default branch, so values outside CREATE to NOTIFY are logged and dropped
  // here before anything changes. An operation added beyond either end would be dropped as well
  // until this range is widened.
  if (value < OperationType::CREATE || value > OperationType::NOTIFY) {
    KIV_LOG_ERROR << "Unknown operation type " << value;
    return;
  }
  switch (operation) {
    case OperationType::CREATE:
      KIV_LOG_INFO << "Create inodeId: " << item;
      notify(item, tracker);
      break;
    case OperationType::NOTIFY:
      KIV_LOG_INFO << "Notify about inodeId: " << item;
      notify(item, tracker);
      break;
    case OperationType::EDIT: {
      KIV_LOG_INFO << "Edit inodeId: " << item;
      const FSNodePtr node = fileTreeManager_.getNode(item);
      const FSFolderPtr parent = parentOrLog(*node, "Edit");
      if (!parent) {
        return;
      }
      incrementFSNodeAttribute(*parent, kSyncAnchor);
      // Skipping the item's versions leaves the rest in place: the parent's anchor has already
      // gone up, and the tracker still records the item.
      if (!skipItemVersions) {
        // An edit of metadata alone raises just the metadata version, so the content version still
        // matches what was there before. Any other edit raises both in one call.
        incrementFSNodeAttribute(*node, metadataOnly ? kMetadataVersion : kBothVersions);
      }
      updateWorkingSetChangeTracker(item, tracker, parent, true);
      break;
    }
    case OperationType::REMOVE:
      KIV_LOG_INFO << "Remove inodeId: " << item;
      // The item is known here only by its id and is not looked up in the tree, unlike in the
      // other cases, so the former folder has to come from the caller. With a null folder the
      // tracker is still told, but there is no anchor to raise and no tombstone to write.
      updateWorkingSetChangeTracker(item, tracker, folder, addAncestorChanges);
      if (folder) {
        incrementFSNodeAttribute(*folder, kSyncAnchor);
        updateDeleteTombstoneManager(folder->getInodeId(), item, tombstones);
      }
      break;
    case OperationType::MOVE: {
      KIV_LOG_INFO << "Move inodeId: " << item;
      const FSNodePtr node = fileTreeManager_.getNode(item);
      // The tree must already show the move when this runs: the node's parent is read as the
      // destination, while `folder` is the source.
      const FSFolderPtr newParent = parentOrLog(*node, "Move");
      if (!newParent) {
        return;
      }
      incrementFSNodeAttribute(*newParent, kSyncAnchor);
      if (!skipItemVersions) {
        // A move changes where the item is and not its bytes, so the content version stays as it
        // is.
        incrementFSNodeAttribute(*node, kMetadataVersion);
      }
      updateWorkingSetChangeTracker(item, tracker, newParent, true);
      // A move within one folder, such as a rename, must not raise the same anchor twice. From
      // folder 5 to folder 7 both anchors go up once; from 5 to 5 only the increment above
      // happens.
      if (folder && folder->getInodeId() != newParent->getInodeId()) {
        incrementFSNodeAttribute(*folder, kSyncAnchor);
      }
      break;
    }
  }
}

// Serves both CREATE and NOTIFY. It raises the parent's anchor and tracks the item with its
// ancestors, but leaves the item's own versions alone.
void FpeDataModificationHandler::notify(InodeId item, WorkingSetChangeTracker& tracker) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSNodePtr node = fileTreeManager_.getNode(item);
  const FSFolderPtr parent = parentOrLog(*node, "Notify");
  if (!parent) {
    return;
  }
  incrementFSNodeAttribute(*parent, kSyncAnchor);
  updateWorkingSetChangeTracker(item, tracker, parent, true);
}

// Records the change in the in-memory tracker first and then copies exactly the entries the
// tracker reports as new into the database, so that both hold the same anchors.
void FpeDataModificationHandler::updateWorkingSetChangeTracker(InodeId item, WorkingSetChangeTracker& tracker,
                                                               const FSFolderPtr& folder,
                                                               bool includeAncestors) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const SyncAnchorToWSChangesAddDelta added =
      TransactionsOnThread::add<WorkingSetChangeTrackerAddChangeTx>(tracker).addChange(item, folder,
                                                                                       includeAncestors);
  // Besides having nothing to write, an empty delta has no last entry, and the rbegin access below
  // would be undefined.
  if (added.empty()) {
    return;
  }
  for (const auto& [anchor, inode] : added) {
    database_.insertWorkingSetSyncAnchorToChangedItem(anchor, inode);
  }
  // The next free anchor is one past the last entry: after adding anchors 7, 8 and 9 the database
  // stores 10. This relies on the delta being ordered by anchor.
  database_.updateNextWorkingSetSyncAnchor(added.rbegin()->first + 1);
}

// Takes exactly one of path and inode id; neither or both throws. Returns the parent's inode id,
// or nothing for the root, for which no change is made.
std::optional<InodeId> FpeDataModificationHandler::updateWorkingSetAndParentSyncAnchor(
    WorkingSetChangeTracker& tracker, const boost::optional<boost::filesystem::path>& vpath,
    const boost::optional<InodeId>& itemInodeId) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  if (!vpath && !itemInodeId) {
    KIV_THROW(UnexpectedNullArgumentException() << exceptionExceptionMessage("itemInodeId, vpath missing"));
  }
  if (vpath && itemInodeId) {
    KIV_THROW(InvalidArgumentException()
              << exceptionExceptionMessage("itemInodeId, vpath both set, but only one expected"));
  }
  const FSNodePtr node = vpath ? fileTreeManager_.getNode(*vpath) : fileTreeManager_.getNode(*itemInodeId);
  const FSFolderPtr parent = node->getParent();
  if (!parent) {
    return std::nullopt;
  }
  // The tracker entry, its rows and the parent's new anchor belong together, so one scope covers
  // them; leaving early by an exception skips the commit.
  TransactionsOnThread scope(database_);
  updateWorkingSetChangeTracker(node->getInodeId(), tracker, parent, false);
  incrementFSNodeAttribute(*parent, kSyncAnchor);
  scope.commit();
  return parent->getInodeId();
}

// The factory hands back the previous parent as it takes the new one, and only then are both
// folders refreshed. Going from 12 to 30 refreshes 30 and then 12; setting 30 again refreshes it
// once.
bool FpeDataModificationHandler::setProtectedKnownFolderParent(std::optional<InodeId> newParent,
                                                               WorkingSetChangeTracker& tracker) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const std::optional<InodeId> old = fleFactory_.setProtectedKnownFolderParent(newParent);
  bool refreshed = refreshProtectedKnownFolderParent(newParent, tracker);
  if (old != newParent) {
    // The call stands on the left of || on purpose: with `refreshed` first, a successful refresh
    // of the new parent would short-circuit and leave out the old one.
    refreshed = refreshProtectedKnownFolderParent(old, tracker) || refreshed;
  }
  return refreshed;
}

bool FpeDataModificationHandler::refreshProtectedKnownFolderParent(const std::optional<InodeId>& folder,
                                                                   WorkingSetChangeTracker& tracker) {
  if (!folder) {
    return false;
  }
  const FSNodePtr node = fileTreeManager_.maybeGetNode(*folder);
  // The id may outlive its folder, so an unknown or deleted node just counts as not refreshed.
  if (!node || node->isDeleted()) {
    return false;
  }
  updateWorkingSetAndParentSyncAnchor(tracker, boost::none, *folder);
  return true;
}

// Adds the tombstone to the in-memory manager through the thread's unit of work, then writes the
// matching rows for the enumerators that manager lists.
void FpeDataModificationHandler::updateDeleteTombstoneManager(InodeId folder, InodeId item,
                                                              DeleteTombstoneManager& tombstones) {
  TransactionsOnThread::add<DeleteTombstoneAddDeletedItemForFolderTx>(tombstones, folder, item);
  insertDeleteTombstoneDeletedItemForFolder(folder, item, tombstones);
}

void FpeDataModificationHandler::insertDeleteTombstoneDeletedItemForFolder(
    InodeId folder, InodeId item, DeleteTombstoneManager& tombstones) {
  try {
    // One row goes in per enumerator of the folder, so two enumerators on it give two rows for the
    // same item and each can later be cleared on its own.
    for (const EnumeratorId& enumerator : tombstones.getEnumeratorsForParentFolder(folder)) {
      database_.insertDeleteTombstoneEnumeratorToDeletedItem(enumerator, item);
    }
  } catch (const FolderNotRegisteredException&) {
    // A folder nobody is enumerating is an ordinary case, not a failure: no enumerator needs to
    // hear of the delete, so no row is written.
    KIV_LOG_DEBUG << "No enumeration in progress for folder " << folder;
  }
}

void FpeDataModificationHandler::registerEnumerator(InodeId folder, const std::string& enumeratorId) {
  database_.insertDeleteTombstoneFolderToEnumerator(folder, enumeratorId);
}

// Both tables are keyed by the enumerator here, so its registration and the deleted items
// collected for it go together; leaving the second out would strand those rows.
void FpeDataModificationHandler::unregisterEnumerator(const std::string& enumeratorId) {
  database_.removeDeleteTombstoneFolderToEnumerator(enumeratorId);
  database_.removeDeleteTombstoneEnumeratorToDeletedItem(enumeratorId);
}

void FpeDataModificationHandler::truncateDeleteTombstoneTables() {
  database_.truncateDeleteTombstoneEnumeratorToDeletedItem();
  database_.truncateDeleteTombstoneFolderToEnumerator();
}

// Clears the items collected for an enumerator but keeps its registration, unlike
// unregisterEnumerator.
void FpeDataModificationHandler::removeDeleteTombstoneEnumeratorToDeletedItem(
    const std::string& enumeratorId) {
  database_.removeDeleteTombstoneEnumeratorToDeletedItem(enumeratorId);
}

void FpeDataModificationHandler::removeWorkingSetSyncAnchorToChangedItem(
    const std::vector<unsigned long long>& anchors) {
  // The vector is rebuilt element by element because std::uint64_t need not be the same type as
  // unsigned long long, and vectors of different element types do not convert.
  database_.removeWorkingSetSyncAnchorToChangedItem(
      std::vector<std::uint64_t>(anchors.begin(), anchors.end()));
}

void FpeDataModificationHandler::startTrackingFpeInstanceId(const std::string& instanceId) {
  // The database goes first, so if it throws the cached id keeps its old value.
  database_.startTrackingFpeInstanceId(instanceId);
  lastKnownFpeInstanceId_ = instanceId;
}

std::string FpeDataModificationHandler::getLastKnownFpeInstanceId() {
  return lastKnownFpeInstanceId_;
}

void FpeDataModificationHandler::insertOrReplaceInodeForFpeInstanceId(const InodeId& inode) {
  // The row is tagged with the cached id, so startTrackingFpeInstanceId has to run before this for
  // a new instance to be named.
  database_.insertOrReplaceInodeForFpeInstanceId(inode, lastKnownFpeInstanceId_);
}

void FpeDataModificationHandler::truncateItemChangeFpeInstanceIdTable() {
  database_.truncateItemChangeFpeInstanceIdTable();
}

}  // namespace kiv
