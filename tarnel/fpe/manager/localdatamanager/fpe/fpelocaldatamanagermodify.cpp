// Edits, renames and moves that the extension reports for an existing item, and the rename hooks
// of the base sequence.
#include <boost/exception_ptr.hpp>
#include <iomanip>
#include <sstream>

#include "fpe_tarnel_types.h"
#include "nodemetadata_types.h"
#include "platform/foundation/text.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachereplacewithcontentfiletx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/filetreemanagersetfsfpenodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/conflictcopyutil.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/pathutils.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

// Applies one modification request to an existing item: new contents, a new name, a new parent, or
// several of these together. itemModified takes the engine mutex, checks the request and fetches
// what a rename needs; only then does it open a unit of work, in which the edit comes before the
// rename. calculateRenameChanges decides how much of a rename still holds when the item has
// changed since the extension saw it, and renameImpl carries out the rest, with the hooks at the
// end adding versions and flags. An edit that crosses a remote one becomes a conflict copy
// instead. A download can release the mutex, so nodes and paths must be looked up again after it.
constexpr std::uint32_t kContentAndMetadataVersion =
    IncrementFSNodeAttributeTx::kContentVersion | IncrementFSNodeAttributeTx::kMetadataVersion;

// A file on one side and a folder (or package) on the other. Legacy packages are left alone:
// they may be either.
bool isTypeMismatch(ItemType::type requested, ItemType::type existing) {
  // A package counts as a file here: FILE against MAC_PACKAGE passes, while MAC_PACKAGE against
  // FOLDER is a mismatch in either direction.
  const auto fileLike = [](ItemType::type type) {
    return type == ItemType::FILE || type == ItemType::MAC_PACKAGE;
  };
  return (fileLike(requested) && existing == ItemType::FOLDER) ||
         (requested == ItemType::FOLDER && fileLike(existing));
}

std::string quotedForLog(const std::string& text) {
  std::ostringstream out;
  // The ampersand is the escape character, so a"b is logged as "a&"b" and a&b as "a&&b". The end
  // of a path stays recognisable even when it contains quotes.
  out << std::quoted(text, '"', '&');
  return out.str();
}

// The exit signal wants an exception_ptr, which has to be captured inside a handler, hence the
// throw that is caught at once.
boost::exception_ptr typeMismatchError(InodeId inodeId) {
  try {
    KIV_THROW(FpeItemTypeMismatchException() << exceptionInodeIdObject(inodeId.get()));
  } catch (...) {
    return boost::current_exception();
  }
}

// Names that would reach another item than the one named (empty, ".", "..", "/" or NUL in them),
// or that are too long for an item, are refused before any path is built from them. The old name
// only travels on to the sync application, which must be able to read it.
void requireValidRenamedName(const FpeNodeMetadata& metadata, bool isFile) {
  if ((!metadata.__isset.name || isValidNewItemName(metadata.name, isFile)) &&
      (!metadata.__isset.oldName || platform::text::isValidUtf8(metadata.oldName))) {
    return;
  }
  KIV_LOG_WARNING << "Refusing to rename inodeId: " << InodeId(metadata.inodeId) << " to an invalid name";
  FpeOperationException exception;
  exception.__set_errorCode(FSErrorCode::ITEM_NAME_NOT_VALID);
  exception.__set_itemInodeId(metadata.inodeId);
  throw exception;
}

// Gives no type when the request neither edits nor renames, for example when it only changes
// flags.
std::optional<FpeOperationType> operationTypeOf(bool edit, bool rename) {
  if (edit && rename) {
    return FpeOperationType::EditWithRenameOrMove;
  }
  if (edit) {
    return FpeOperationType::Edit;
  }
  if (rename) {
    return FpeOperationType::RenameOrMove;
  }
  return std::nullopt;
}

}  // namespace

// Returns the item to notify about, if there is one. Refusals leave as exceptions, while a blocked
// rename is reported to the sync application and the call still completes.
std::optional<FSNotifierItem> FpeLocalDataManager::itemModified(const FpeNodeMetadata& metadata) {
  // The copy's metadata version is raised after an edit, while the original request stays as it
  // came for the checks and flags.
  FpeNodeMetadata working = metadata;
  CheckableMutexLock lock(mutex_);
  const InodeId inodeId(metadata.inodeId);
  // Runs before the node is looked up and before the unit of work below opens, so it isn't part of
  // that unit.
  database_.deleteCreateItemTrackerRow(inodeId);
  // An edit needs both fields: a size without a content path changes no contents.
  bool editRequested = metadata.__isset.size && metadata.__isset.contentPath;
  const bool renameRequested = metadata.__isset.name || metadata.__isset.parentId;
  try {
    FSNodePtr node = fileTreeManager_.getNode(inodeId);
    if (metadata.__isset.type && isTypeMismatch(metadata.type, node->getItemType())) {
      KIV_LOG_ERROR << "Item type mismatch: inodeId: " << inodeId << ", name: " << node->getName()
                    << ", mismatch type: " << itemTypeName(node->getItemType()) << "->"
                    << itemTypeName(metadata.type);
      // The slots of the exit signal may need the engine mutex.
      lock.unlock();
      exitSignal_("FPE item type mismatch", typeMismatchError(inodeId));
      // Reached when the slots of the signal return; the throw keeps the mismatched request from
      // being applied, now that the lock is gone.
      KIV_THROW(FpeItemTypeMismatchException() << exceptionInodeIdObject(inodeId.get()));
    }
    if (editRequested && !node->isFile()) {
      // A folder has no content of its own to replace; the rest of the request still applies.
      KIV_LOG_WARNING << "Ignoring the content of a modification of folder inodeId: " << inodeId;
      editRequested = false;
    }

    // Skips both the edit and the rename. The flags further down are still set and the unit is
    // still committed.
    bool blocked = false;
    fs::path oldPath;
    // Holds a value only for a file whose offline mark differs from its current parent's.
    std::optional<bool> markForTombstone;
    if (renameRequested) {
      // Done before the download and the unit of work, so a refused name or parent costs nothing
      // and leaves no partial change.
      renameChecks(metadata, node->isFile());
      bool nameChanged = false;
      bool parentChanged = false;
      fs::path newPath;
      // Only newPath is used here, for the download. renameWithoutChecks works out the changes
      // again from the state it finds later.
      calculateRenameChanges(node, metadata, nameChanged, parentChanged, newPath);
      // Depends on the parent being given, even if it is the current one.
      if (metadata.__isset.parentId && !cache_.isSystemCacheTrackerReady() &&
          isMarkedForOffline_(InodeId(metadata.parentId))) {
        KIV_LOG_ERROR << "System Cache Tracker is not ready.";
        KIV_THROW(FpeSystemCacheTrackerNotInitializedException() << exceptionInodeIdObject(inodeId.get()));
      }
      try {
        // Placed before the unit of work opens because it may release the lock, and other
        // operations could then run in the middle of a half-applied request.
        downloadFileIfNeededForRename(*node, node->getLocalPath(), newPath, lock);
      } catch (const InvalidMoveMakesUncachedFileIgnorableException&) {
        ipcSender_.notifyRenameBlocked(RenameBlockedReason::UNCACHED_FILES_IN_FOLDER, metadata.oldName);
        blocked = true;
      }
      // A download releases the lock: the node may have changed or gone meanwhile.
      node = fileTreeManager_.getNode(inodeId);
      // Folders give null here, so no offline mark is remembered for them.
      if (const auto* file = dynamic_cast<const MacFSFile*>(node.get())) {
        oldPath = file->getLocalPath();
        const FSFolderConstPtr parent = file->getParent();
        // A file marked true under a parent that is false stores true; equal marks store nothing.
        // This must be read before the rename, while the file still has its old path and parent.
        if (parent && file->getMarkForOffline() != isMarkedForOffline_(*parent)) {
          markForTombstone = file->getMarkForOffline();
        }
      }
    }

    const std::optional<FpeOperationType> operationType = operationTypeOf(editRequested, renameRequested);
    // Created before the unit of work and therefore destroyed after it. The final call needs the
    // tracker once the changes are committed.
    const auto tracker =
        metadata.__isset.systemId
            ? std::make_unique<FleTrackerForOperation>(inodeId, metadata.systemId, operationType, database_,
                                                       fleSender_)
            : std::make_unique<FleTrackerForOperation>(inodeId, operationType, database_, fleSender_);
    // Edit, rename and flags share this unit: an exception before the commit leaves all of them
    // uncommitted.
    TransactionsOnThread scope(database_);

    bool editApplied = false;
    if (editRequested && !blocked) {
      KIV_LOG_INFO << " Editing inodeId: " << inodeId;
      const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(node);
      // True means that the contents went into a conflict copy. The file itself is then untouched,
      // so editApplied stays false and a rename raises the version itself.
      if (!handlePotentialContentVersionMismatch(file, metadata, lock)) {
        editFile(file, working, lock);
        // The edit raised the node's metadata version: the rename compares against the new one.
        working.__set_metadataVersion(working.metadataVersion + 1);
        // Tells the rename that the versions are already raised. With node and request both at
        // metadata version 7, the edit makes the node 8, the working copy follows to 8, and the
        // rename leaves it there.
        editApplied = true;
      }
    }

    if (renameRequested && !blocked) {
      KIV_LOG_INFO << "Renaming inodeId: " << inodeId;
      // The order matters: a forbidden rename is reported before anything moves. The first false
      // says that no download is wanted, as it was done above, and a rename with nothing left to
      // change skips the offline marks.
      if (isRenameAllowed(metadata) && renameWithoutChecks(working, editApplied, false, lock)) {
        if (auto* file = dynamic_cast<MacFSFile*>(node.get())) {
          // Leaves the mark under the path the file has just left.
          if (markForTombstone) {
            recordMfoTombstone(oldPath.string(), *markForTombstone);
          }
          // Looks for a mark left under the path the file now has. If true is found and the file
          // is at false, the file is marked true; an equal mark needs no work.
          const std::optional<bool> arriving = consumeMfoTombstone(file->getLocalPath().string());
          if (arriving && *arriving != file->getMarkForOffline()) {
            markForOfflineHandler_.markForOffline(*file, *arriving);
          }
        }
      }
    }

    // Uses the original request and also runs when the rename was blocked or had nothing to
    // change.
    setFpeFileSystemFlagsWithTx(metadata, node);
    setUploadingErrorWithTxIfIgnoredItem(metadata, node);
    scope.commit();
    // Called after the commit, with the lock still held.
    return callCHIfNoFlePendingOrParentIsProblematic(tracker, inodeId, std::nullopt, lock);
  } catch (const NodeNotFoundException&) {
    // Reached from the first look-up as well as from the one after the download, when the item was
    // removed while the lock was free. The exception still goes on to the caller.
    metrics::sendConflictMetrics(ipcSender_, FSErrorCode::ITEM_DOESNT_EXIST, inodeId, metadata.type,
                                 boost::none);
    throw;
  }
}

// Tests the names, then that the new parent exists, then that it doesn't lie inside the moved
// item. It changes nothing, and a failed test leaves as an exception.
void FpeLocalDataManager::renameChecks(const FpeNodeMetadata& metadata, bool isFile) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // Every name is supported on this platform; only names that would reach another item, or too
  // long for one, are not.
  requireValidRenamedName(metadata, isFile);
  // Without a parent the request is a plain rename, and the tests below concern moves only.
  if (!metadata.__isset.parentId) {
    return;
  }
  const InodeId parentId(metadata.parentId);
  if (!fileTreeManager_.exists(parentId)) {
    KIV_LOG_INFO << "Move into non existent parent inodeId: " << metadata.parentId;
    KIV_THROW(ParentFolderNotFoundException() << exceptionInodeIdObject(parentId.get()));
  }
  // The tree would refuse it too, but only after the request's other changes had begun.
  const FSNodePtr node = fileTreeManager_.getNode(InodeId(metadata.inodeId));
  // Starts at the new parent itself and climbs until the root has no parent. Moving /A into /A/B
  // visits B and then A, which matches; moving a folder into itself matches at the first step.
  for (FSNodePtr folder = fileTreeManager_.getNode(parentId); folder; folder = folder->getParent()) {
    if (folder == node) {
      KIV_LOG_INFO << "Illegal Parent folder move, inodeId: " << node->getInodeId()
                   << " into parent inodeId: " << parentId;
      FpeOperationException exception;
      exception.__set_errorCode(FSErrorCode::ILLEGAL_PARENT);
      exception.__set_itemInodeId(metadata.inodeId);
      throw exception;
    }
  }
}

// Fills in which changes still apply and the path they lead to. Both flags can come out false for
// a request that asked for a change, in which case newPath is the present path.
void FpeLocalDataManager::calculateRenameChanges(const FSNodePtr& node, const FpeNodeMetadata& metadata,
                                                 bool& nameChanged, bool& parentChanged, fs::path& newPath) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSFolderPtr parent = node->getParent();
  // Asking for the name the item already has is no change.
  nameChanged = metadata.__isset.name && fs::path(metadata.name) != node->getName();
  parentChanged =
      metadata.__isset.parentId && (!parent || InodeId(metadata.parentId) != parent->getInodeId());
  if (!parent) {
    // The root keeps its place and its name.
    nameChanged = false;
    parentChanged = false;
    newPath = node->getLocalPath();
    return;
  }
  // Name and parent are judged separately. Say the extension renames a.txt to b.txt at version 3
  // but the node is at 4: if it is now c.txt the rename is dropped, if it is still a.txt it
  // stands. A move in the same request can survive a dropped rename.
  if (node->getMetadataVersion() != static_cast<std::uint64_t>(metadata.metadataVersion)) {
    // The item changed since the extension last saw it: a change stands only where the item still
    // is what the extension saw.
    nameChanged = nameChanged && isNameSame(node, metadata);
    parentChanged = parentChanged && isParentSame(node, metadata);
  }
  // The part that doesn't change comes from the node: moving /A/x.txt into /B without a new name
  // gives /B/x.txt.
  const fs::path folder = parentChanged ? fileTreeManager_.getNode(InodeId(metadata.parentId))->getLocalPath()
                                        : node->getLocalPath().parent_path();
  newPath = folder / (nameChanged ? fs::path(metadata.name) : node->getName());
}

// Returns true once the rename has been carried out, and false when no change is left to make. The
// caller must hold the lock, which is released for a while if a download is asked for and needed.
bool FpeLocalDataManager::renameWithoutChecks(const FpeNodeMetadata& metadata, bool contentEdited,
                                              bool downloadIfNeeded, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  FSNodePtr node = fileTreeManager_.getNode(InodeId(metadata.inodeId));
  // Tested here too, since this method doesn't go through renameChecks and builds a path from the
  // name just below.
  requireValidRenamedName(metadata, node->isFile());
  bool nameChanged = false;
  bool parentChanged = false;
  fs::path newPath;
  calculateRenameChanges(node, metadata, nameChanged, parentChanged, newPath);
  if (!nameChanged && !parentChanged) {
    return false;
  }
  fs::path oldPath = node->getLocalPath();
  if (downloadIfNeeded) {
    downloadFileIfNeededForRename(*node, oldPath, newPath, lock);
    // The download released the lock: the paths are taken again.
    node = fileTreeManager_.getNode(InodeId(metadata.inodeId));
    calculateRenameChanges(node, metadata, nameChanged, parentChanged, newPath);
    // Another operation may have renamed or moved the item during the download, so that nothing
    // remains to be done.
    if (!nameChanged && !parentChanged) {
      return false;
    }
    oldPath = node->getLocalPath();
  }
  AdditionalFSRenameData data;
  data.contentEdited = contentEdited;
  // The hooks receive the request through this copy: handleItemRenamed for the tracker row,
  // platformSpecificTransactionsForRename for the modification time.
  data.fpeNodeMetadata = std::make_shared<FpeNodeMetadata>(metadata);
  renameImpl(oldPath, newPath, data);
  return true;
}

// Answers false after telling the sync application why, rather than throwing, so the rest of the
// request, including an edit already made, is kept.
bool FpeLocalDataManager::isRenameAllowed(const FpeNodeMetadata& metadata) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSNodePtr node = fileTreeManager_.getNode(InodeId(metadata.inodeId));
  // Pure moves and unchanged names pass without the tests below.
  if (!metadata.__isset.name || fs::path(metadata.name) == node->getName()) {
    return true;
  }
  // The notice shows the last path component only, while the extension test below gets the old
  // name as it was sent.
  const std::string oldFileName = fs::path(metadata.oldName).filename().string();
  if (node->isFile() && pathutils::fileRenameInvolvesGSuiteExtension(metadata.oldName, metadata.name, true)) {
    ipcSender_.notifyRenameBlocked(RenameBlockedReason::GSUITE_RENAME_FORBIDDEN, oldFileName);
    return false;
  }
  if (isUnsupportedItem(metadata.name, node->isFile())) {
    ipcSender_.notifyRenameBlocked(RenameBlockedReason::UNSUPPORTED_RENAME_FORBIDDEN, oldFileName);
    return false;
  }
  return true;
}

// Compares with the name the extension last saw, not with the one it asks for.
bool FpeLocalDataManager::isNameSame(const FSNodePtr& node, const FpeNodeMetadata& metadata) {
  return node->getName().string() == metadata.oldName;
}

// False for the root, which has no parent to compare.
bool FpeLocalDataManager::isParentSame(const FSNodePtr& node, const FpeNodeMetadata& metadata) {
  const FSFolderPtr parent = node->getParent();
  return parent && parent->getInodeId() == InodeId(metadata.oldParentId);
}

// Replaces the file's contents and records the edit as local. The flags, contents and versions
// share one unit of work, which joins the caller's when there is one.
void FpeLocalDataManager::editFile(std::shared_ptr<MacFSFile> file, const FpeNodeMetadata& metadata,
                                   CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << "inodeId: " << file->getInodeId() << " contentPath: " << quotedForLog(metadata.contentPath)
               << " contentSize: " << metadata.size;
  TransactionsOnThread scope(database_);
  // Has to be taken before the first change, because it is the earlier state that the modification
  // event is given at the end.
  const NodeMetadata before = fleFactory_.getNodeMetadataAtLastConsistentState(*file);
  // Zero stands for no time given, and the file then keeps the one it has.
  if (metadata.modifiedAtTimestamp != 0) {
    TransactionsOnThread::add<FileTreeManagerSetFSFpeNodeMetadataTx>().setModifiedAtTimestamp(file, metadata);
  }
  // The flag follows the request in both directions, so an edit can turn a file into a package or
  // back.
  TransactionsOnThread::add<SetIsPackageNodeTx>(*file, metadata.type == ItemType::MAC_PACKAGE);
  // handlePotentialContentVersionMismatch reads this flag: after a local edit, a differing content
  // version alone no longer produces a conflict copy.
  TransactionsOnThread::add<SetIsLastContentChangeRemoteTx>(*file, false);
  TransactionsOnThread::add<SetConflictCopyTx>(*file, false);
  // The cache takes the content file only after the content-path check of the extension's files.
  const std::uint64_t size = metadata.size > 0 ? static_cast<std::uint64_t>(metadata.size) : 0;
  // The size is limited at zero before this call, as a request with -1 would otherwise turn into a
  // huge unsigned number.
  TransactionsOnThread::add<CacheReplaceWithContentFileTx>(cache_).replaceWithContentFile(
      *file, metadata.contentPath, size, lock);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  // Raises both versions, since new contents also change the metadata. It comes before
  // handleNodeUpdated, so the event is made from the new versions.
  incrementFSNodeAttribute(*file, kContentAndMetadataVersion);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::FleSendingModificationEvent(file, &before, boost::none, false));
  scope.commit();
}

// Returns true when the contents have been placed in a conflict copy, and the caller must then
// leave the original alone.
bool FpeLocalDataManager::handlePotentialContentVersionMismatch(const FSFilePtr& file,
                                                                const FpeNodeMetadata& metadata,
                                                                CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Both halves are needed. With the node at content version 6 and the request at 5, a copy is
  // made if the last change was remote; if it was local, the edit simply replaces the contents.
  const bool crossedRemoteEdit =
      file->getContentVersion() != static_cast<std::uint64_t>(metadata.contentVersion) &&
      file->getIsLastContentChangeRemote();
  // Either of the two request flags forces a copy even when the content versions agree.
  if (!crossedRemoteEdit && !metadata.beforeFirstSyncComponentMetaDataConflict &&
      !metadata.beforeFirstSyncComponentContentConflict) {
    return false;
  }
  const std::chrono::sys_seconds now{std::chrono::seconds(clock_.now())};
  // The copy counts as created and modified now; the times in the request aren't used for it.
  createConflictCopyForEditEdit(file, metadata, now, now, lock);
  return true;
}

// Adds the edited contents as a new file beside the original, which keeps its name and contents.
// Notice, re-upload tracking and metric follow once the copy has been added.
void FpeLocalDataManager::createConflictCopyForEditEdit(const FSFilePtr& file,
                                                        const FpeNodeMetadata& metadata,
                                                        std::chrono::sys_seconds createdAt,
                                                        std::chrono::sys_seconds modifiedAt,
                                                        CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const fs::path copyName =
      ConflictCopyUtil::getConflictNodeNameAndSuffixNo(*file, conflictCopyNameSuffix_, {}).first;
  const fs::path copyPath = file->getParent()->getLocalPath() / copyName;
  KIV_LOG_INFO << "Generating a conflict copy for inodeId: " << file->getInodeId() << " with path "
               << quotedForLog(copyPath.string());
  AdditionalFSCreateData data;
  data.isConflictCopy = true;
  data.isPackage = metadata.type == ItemType::MAC_PACKAGE;
  data.createdAt = createdAt;
  data.modifiedAt = modifiedAt;
  addFileWithFpeNodeMetadata(copyPath, metadata, data, nullptr);
  sendConflictFsChangeNotification(file->getName().string(), copyName.string(),
                                   ConflictResolutionAction::COPY);
  // Only the name is replaced, so the tracker receives the rest of the request as it was,
  // including the original's inode.
  FpeNodeMetadata copy = metadata;
  copy.__set_name(copyName.string());
  reuploadedItemsTracker_.processItem(copy, true, lock);
  // When both flags are set the content difference is reported. Without either, the reason is the
  // crossed versions.
  const metrics::SyncFailureReason reason = metadata.beforeFirstSyncComponentContentConflict
                                                ? metrics::SyncFailureReason::BEFORE_FIRST_SYNC_CONTENT_DIFF
                                            : metadata.beforeFirstSyncComponentMetaDataConflict
                                                ? metrics::SyncFailureReason::BEFORE_FIRST_SYNC_METADATA_DIFF
                                                : metrics::SyncFailureReason::VERSION_MISMATCH;
  metrics::sendConflictMetrics(ipcSender_, reason, file->getInodeId(), metadata.type, boost::none,
                               boost::none, boost::none);
}

// The mask selects the versions to raise. The item version is updated afterwards so that it
// follows the raised numbers.
void FpeLocalDataManager::incrementFSNodeAttribute(MacFSNode& node, std::uint32_t mask) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread::add<IncrementFSNodeAttributeTx>(node, mask).increment();
  dataModificationHandler_.updateItemVersion(node);
}

// --- Rename hooks ---

bool FpeLocalDataManager::shouldOverwriteNode(const FSNodePtr& target, const FSNodePtr& source) {
  // This hook doesn't return true: either the base class declines the overwrite and false is
  // passed on, or the rename is refused with an exception.
  if (!BaseLocalDataManager::shouldOverwriteNode(target, source)) {
    return false;
  }
  FpeOperationException exception;
  exception.__set_errorCode(FSErrorCode::ITEM_NAME_IN_USE);
  // The refusal carries the item that holds the name, described at its last consistent state.
  exception.__set_item(fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*target, std::nullopt));
  metrics::sendConflictMetrics(ipcSender_, FSErrorCode::ITEM_NAME_IN_USE, target->getInodeId(),
                               exception.item.tarnelNodeMetadata.type, boost::none);
  throw exception;
}

void FpeLocalDataManager::handleItemRenamed(const FSNodePtr& node, const AdditionalFSRenameData& data) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // A rename that didn't come with a request has no row to update, but is still marked as local
  // below.
  if (data.fpeNodeMetadata) {
    database_.updateCreateItemTrackerRow(node->getInodeId(), data.fpeNodeMetadata->name,
                                         InodeId(data.fpeNodeMetadata->parentId));
  }
  TransactionsOnThread::add<SetIsLastRenameOrMoveRemoteTx>(*node, false);
}

void FpeLocalDataManager::platformSpecificTransactionsForRename(const FSNodePtr& node,
                                                                const AdditionalFSRenameData& data) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // Raising the metadata version again would count one request twice.
  if (data.contentEdited) {
    // The edit has raised the versions and set the modification time already.
    return;
  }
  // Contents stay as they are in a rename, so only the metadata version moves, for example from 7
  // to 8.
  incrementFSNodeAttribute(*node, IncrementFSNodeAttributeTx::kMetadataVersion);
  if (data.fpeNodeMetadata && data.fpeNodeMetadata->modifiedAtTimestamp != 0) {
    TransactionsOnThread::add<FileTreeManagerSetFSFpeNodeMetadataTx>().setModifiedAtTimestamp(
        node, *data.fpeNodeMetadata);
  }
}

}  // namespace kiv
