// Item creation from the extension and the checks that let a creation merge with an item the
// engine already has.
#include <boost/exception_ptr.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

namespace fs = boost::filesystem;

// Looks the value up in the Thrift-generated name map. A value the map lacks is given as its
// number, so an unknown type can still be logged: 99 with no entry becomes "99".
std::string itemTypeName(ItemType::type type) {
  const auto found = _ItemType_VALUES_TO_NAMES.find(type);
  return found != _ItemType_VALUES_TO_NAMES.end() ? found->second : std::to_string(static_cast<int>(type));
}

namespace {

constexpr char kModuleName[] = "itemCreated";
// The length of a hexadecimal SHA-1.
constexpr std::size_t kChecksumLength = 40;

// Packages are handled as files because they too bring their contents through contentPath. A
// symlink sent as FILE also passes, so a caller that needs contents must test isSymlink as well.
bool isFileLike(const FpeNodeMetadata& metadata) {
  return metadata.type == ItemType::FILE || metadata.type == ItemType::MAC_PACKAGE;
}

// A Thrift optional field holds a default value when the sender left it out, so the __isset flag
// is tested before the value.
bool isSymlink(const FpeNodeMetadata& metadata) {
  return metadata.__isset.isSymlink && metadata.isSymlink;
}

// Keeps an absent identifier apart from an empty one, which the bare field could not do.
std::optional<std::string> systemIdOf(const FpeNodeMetadata& metadata) {
  return metadata.__isset.systemId ? std::optional<std::string>(metadata.systemId) : std::nullopt;
}

std::string quotedOrNotSet(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : std::string("<not set>");
}

// Names that would reach another item than the one created (empty, ".", "..", "/" or NUL in
// them), or that are too long for an item, are refused before any path is built from them.
void requireValidCreatedName(const FpeNodeMetadata& metadata) {
  // An unset name fails here as well. The item kind is passed on because the name rules take into
  // account whether the item is file-like.
  if (metadata.__isset.name && isValidNewItemName(metadata.name, isFileLike(metadata))) {
    return;
  }
  KIV_LOG_WARNING << "Refusing to create an item with an invalid name, parent inodeId: " << metadata.parentId;
  FpeOperationException exception;
  exception.__set_errorCode(FSErrorCode::ITEM_NAME_NOT_VALID);
  throw exception;
}

}  // namespace

FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::itemCreated(const FpeNodeMetadata& metadata) {
  // The mutex is taken once here, but requests to the engine release it for a while through
  // whileUnlocked. Tree state read before such a call may be stale after it. The deferred sync
  // below is declared after the lock, so it is destroyed while the mutex is still held.
  CheckableMutexLock lock(mutex_);
  // A program writing many small files sends a creation for each. Their commits share the syncs of
  // the database's log: the extension holds each creation until its completion, which goes out
  // only once the records behind it are on the disk, so a loss of power that takes a creation
  // back leaves it with the extension, which sends it again.
  const BaseDatabase::DeferredSync deferredSync(database_);
  // Must come before the merge checks, since they already join the name to the parent's path.
  requireValidCreatedName(metadata);
  // These two stay in this frame because ItemCreation keeps references to them and not copies.
  std::optional<InodeId> mergeInode;
  std::optional<std::uint64_t> mergeContentVersion;
  PossibleMergeReason reason = PossibleMergeReason::NoMerge;
  // For files the two checks exclude each other: the first needs mayAlreadyExist, the second
  // refuses it. A failed first check may leave the inode and version filled in, so those values
  // alone do not mean a merge; the reason does.
  if (isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(metadata, mergeInode, mergeContentVersion,
                                                                 lock)) {
    reason = PossibleMergeReason::NonEmptyMaterializedReimport;
  } else if (isCreationThatCanMergeWithExistingNode(metadata, mergeInode, mergeContentVersion, lock)) {
    reason = PossibleMergeReason::CreationThatCanMergeWithExistingNode;
  }
  return itemCreatedImpl(metadata, mergeInode, mergeContentVersion, reason, lock);
}

// Gives the parent's local path joined with the new name, so "a.txt" under "/Drive/Docs" becomes
// "/Drive/Docs/a.txt". With an unknown parent it throws, after trying to remove the contents
// handed over, since this creation will not use them.
fs::path FpeLocalDataManager::checkItemToBeCreatedHasKnownParentAndGetFullItemPath(
    const FpeNodeMetadata& metadata) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const InodeId parentId(metadata.parentId);
  if (const FSNodePtr parent = fileTreeManager_.maybeGetNode(parentId)) {
    return parent->getLocalPath() / metadata.name;
  }
  KIV_LOG_INFO << "Create in a non existent parent inodeId: " << parentId;
  if (isFileLike(metadata) && metadata.__isset.contentPath) {
    // Only a file that passes the content-path check is removed: the path comes from another
    // process and must not delete anything outside the domain's temporary directory.
    try {
      const FpeContentPath contentPath(cache_.getDomain(), metadata.contentPath);
      // A failed removal is only logged, so the caller still gets the missing-parent error below
      // and not a secondary one.
      if (const int error = contentPath.remove(); error != 0) {
        KIV_LOG_WARNING << "Failed to remove file: " << metadata.contentPath
                        << " from shared folder. Boost error code: " << error;
      }
    } catch (const NodeMissingContentPathException&) {
      KIV_LOG_WARNING << "Not removing content path outside the shared folder: " << metadata.contentPath;
    }
  }
  KIV_THROW(ParentFolderNotFoundException() << exceptionInodeIdObject(parentId.get()));
}

// Finds an item by its place and not by an identifier, as the request carries none of the engine's
// for a creation. Null means that the place is free or the parent is no folder; an unknown parent
// throws instead.
FSNodePtr FpeLocalDataManager::maybeGetNodeIfExists(const FpeNodeMetadata& metadata) {
  // Running this first is what allows getNode below to be used for the parent: the mutex is held,
  // so the parent just found is still there.
  const fs::path path = checkItemToBeCreatedHasKnownParentAndGetFullItemPath(metadata);
  // A parent that is not a folder holds no children.
  const FSFolderPtr parent =
      std::dynamic_pointer_cast<MacFSFolder>(fileTreeManager_.getNode(InodeId(metadata.parentId)));
  return parent ? fileTreeManager_.maybeGetNode(path) : nullptr;
}

FSFilePtr FpeLocalDataManager::maybeGetNodeIfExistsAndIsFile(const FpeNodeMetadata& metadata) {
  // Casting a null pointer gives null, so callers see a free place and an item that is no file as
  // the same answer.
  return std::dynamic_pointer_cast<MacFSFile>(maybeGetNodeIfExists(metadata));
}

void FpeLocalDataManager::sendMetricForDeletionConflicted(const ItemType::type& type, const fs::path& path,
                                                          const std::optional<InodeId>& inodeId) {
  std::map<MetricField, std::string> values{{MetricField::ITEM_NAME, path.string()}};
  // Without an inode the numeric field is left out, so that no made-up number is reported.
  if (inodeId) {
    values.emplace(MetricField::NUMERIC_VALUE, std::to_string(inodeId->get()));
  }
  ipcSender_.sendMetricForItemType(
      type, MetricData(kModuleName, "FPE_DELETION_CONFLICTED", MetricType::COUNT, 1, {}, values));
}

// One creation request on its way through the steps of itemCreatedImpl. The members are
// declared in the order the steps fill them, so that a unit of work left open by an error is
// undone before the operation's tracker goes.
struct FpeLocalDataManager::ItemCreation {
  ItemCreation(const FpeNodeMetadata& metadata, const std::optional<InodeId>& mergeInode,
               const std::optional<std::uint64_t>& mergeContentVersion, PossibleMergeReason reason,
               fs::path path)
      : metadata(metadata),
        mergeInode(mergeInode),
        mergeContentVersion(mergeContentVersion),
        reason(reason),
        path(std::move(path)) {}

  // These references point at the arguments of itemCreatedImpl, so an ItemCreation must not
  // outlive that call or be stored.
  const FpeNodeMetadata& metadata;
  const std::optional<InodeId>& mergeInode;
  const std::optional<std::uint64_t>& mergeContentVersion;
  // Starts as the result of the merge checks and falls back to NoMerge when the node they compared
  // can no longer be found.
  PossibleMergeReason reason;
  // Where the item is asked for: its parent's path and its name.
  fs::path path;
  // Filled by whichever step starts the operation. It may stay null, so later steps test it before
  // use.
  std::unique_ptr<FleTrackerForOperation> tracker;
  // The inode reported to the extension. It stays empty when the requested type is not one that
  // can be created.
  std::optional<InodeId> result;
  // The node already at the item's place or found by the merge checks, if any.
  FSNodePtr candidate;
  // The extension's record of an earlier creation of the same item.
  std::optional<FpeDatabase::CreateItemTrackerRow> row;
  // Set when the request concerns an item already known. It decides between updating that item and
  // creating a new one.
  std::optional<InodeId> existing;
  FSNodePtr created;
  // A new item and the record of its pending completion are one unit of work: one commit.
  std::optional<TransactionsOnThread> unit;
};

// Runs the steps in a fixed order: check the parent, try to answer with an existing node, create
// or update, record, commit, complete. The two middle steps can end the request by returning a
// result; an empty optional means that the next step goes on.
FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::itemCreatedImpl(
    const FpeNodeMetadata& metadata, const std::optional<InodeId>& mergeInode,
    const std::optional<std::uint64_t>& mergeContentVersion, PossibleMergeReason reason,
    CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The parent is looked up again although the merge checks did so too, because it may have been
  // removed while they had the mutex released.
  ItemCreation creation{metadata, mergeInode, mergeContentVersion, reason,
                        checkItemToBeCreatedHasKnownParentAndGetFullItemPath(metadata)};
  requireCreationParentIsFolder(metadata, lock);
  if (std::optional<ItemCreatedResult> merged = mergeDatalessCreationWithCandidate(creation, lock)) {
    return std::move(*merged);
  }
  if (std::optional<ItemCreatedResult> reused = createNodeOrUpdateExisting(creation, lock)) {
    return std::move(*reused);
  }
  // Updates in place leave created empty, as does an ignored type. They have set the result
  // themselves, if there is one.
  if (creation.created) {
    recordCreatedNode(creation);
  }
  // The commit has to come before the completion, which must not announce an item whose records
  // could still be rolled back.
  const bool completionDeferred = commitCreationDeferringCompletionOnPendingEvents(creation);
  return completeItemCreation(creation, completionDeferred, lock);
}

// Throws unless the parent is a folder, and fires the exit signal first. It uses getNode, so the
// parent must already be known to exist.
void FpeLocalDataManager::requireCreationParentIsFolder(const FpeNodeMetadata& metadata,
                                                        CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FSNodePtr parent = fileTreeManager_.getNode(InodeId(metadata.parentId));
  if (parent->getItemType() == ItemType::FOLDER) {
    return;
  }
  KIV_LOG_ERROR << "Parent item type is: " << itemTypeName(parent->getItemType());
  boost::exception_ptr error;
  // Throwing and catching at once turns the error into an exception_ptr with its details attached,
  // so the signal and the caller both receive the same error.
  try {
    KIV_THROW(FpeParentTypeNotFolderException() << exceptionInodeIdObject(parent->getInodeId().get()));
  } catch (...) {
    error = boost::current_exception();
  }
  // Whoever fires must not hold a mutex that a slot of the signal may take.
  lock.whileUnlocked([&] { exitSignal_("Parent item type is not Folder for the creation request", error); });
  // Reached with the mutex held again, as the caller's lock expects when it unwinds.
  boost::rethrow_exception(error);
}

// Answers a creation that brings no contents with the node already there. With contents it only
// picks the candidate and leaves the decision to createNodeOrUpdateExisting.
std::optional<FpeLocalDataManager::ItemCreatedResult> FpeLocalDataManager::mergeDatalessCreationWithCandidate(
    ItemCreation& creation, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FpeNodeMetadata& metadata = creation.metadata;
  const bool mayAlreadyExist = metadata.__isset.mayAlreadyExist && metadata.mayAlreadyExist;
  // A materialized reimport passes as well, because its check demands mayAlreadyExist. A plain
  // creation without a merge leaves here with no candidate, even if its place is taken.
  if (creation.reason != PossibleMergeReason::CreationThatCanMergeWithExistingNode && !mayAlreadyExist) {
    return std::nullopt;
  }
  if (mayAlreadyExist) {
    reimportTracker_.startTrackingReimport();
  }
  ipcSender_.sendMetricForItemType(
      metadata.type,
      MetricData(kModuleName, mayAlreadyExist ? "FPE_REIMPORT" : "FPE_CREATE_MERGE", MetricType::COUNT, 1, {},
                 {{MetricField::ITEM_TYPE, itemTypeName(metadata.type)}}));
  // The checks ran with the engine lock released: the candidate may have gone meanwhile.
  if (creation.mergeInode) {
    creation.candidate = fileTreeManager_.maybeGetNode(*creation.mergeInode);
  }
  // A node found by path is not the one whose checksum was compared. Resetting the reason keeps
  // updateExistingFileForCreation from treating its contents as a match.
  if (!creation.candidate) {
    creation.candidate = fileTreeManager_.maybeGetNode(creation.path);
    creation.reason = PossibleMergeReason::NoMerge;
  }
  // Without a contentPath there is nothing to write, so the existing node is the whole answer. A
  // folder "Docs" reimported onto an existing "Docs" ends here, with no second folder made.
  if (creation.candidate && !metadata.__isset.contentPath) {
    KIV_LOG_INFO << "Merging dataless reimport with existing inode: " << creation.candidate->getInodeId();
    return alreadyExistingNode(creation.candidate, metadata, creation.tracker, lock);
  }
  return std::nullopt;
}

// Chooses between a new item, an answer with the existing one, and an update. Returning a result
// skips the remaining steps of itemCreatedImpl.
std::optional<FpeLocalDataManager::ItemCreatedResult> FpeLocalDataManager::createNodeOrUpdateExisting(
    ItemCreation& creation, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FpeNodeMetadata& metadata = creation.metadata;
  // A symlink is exempt because it has no contents to hand over. The throw comes before any unit
  // of work is opened, so nothing has to be undone.
  if (isFileLike(metadata) && !isSymlink(metadata) && !metadata.__isset.contentPath) {
    KIV_THROW(NodeMissingContentPathException() << exceptionPathObject(creation.path));
  }

  // An item without the extension's identifier has no creation record to find.
  creation.row =
      metadata.__isset.systemId ? database_.maybeGetCreateItemTrackerRow(metadata.systemId) : std::nullopt;
  // The creation record wins over the candidate: the extension's identifier names the item itself,
  // while a candidate may merely occupy the same path. If the record gives inode 5 and the path
  // holds inode 9, inode 5 is updated.
  if (creation.row) {
    creation.existing = std::get<0>(*creation.row);
  } else if (creation.candidate) {
    creation.existing = creation.candidate->getInodeId();
  }

  if (!creation.existing) {
    // Opened only for a new item and left open on return;
    // commitCreationDeferringCompletionOnPendingEvents closes it. An error in between destroys it
    // uncommitted.
    creation.unit.emplace(database_);
    if (isFileLike(metadata)) {
      creation.created = addFileWithContentsImpl(creation.path, false, metadata, creation.tracker, lock);
    } else if (metadata.type == ItemType::FOLDER) {
      creation.created = addFolderImpl(creation.path, metadata, creation.tracker, lock);
    } else {
      // Not an error: created and result stay empty, so the request finishes without an inode.
      KIV_LOG_INFO << " ignoring create of unknown type " << itemTypeName(metadata.type);
    }
    return std::nullopt;
  }
  // An empty file does not replace a known item. If "a.txt" exists with 5000 bytes and a creation
  // with size 0 arrives for it, the existing node is returned and this path edits nothing.
  if (metadata.__isset.contentPath && metadata.size == 0) {
    KIV_LOG_INFO << "Item already exists or being created and has inodeid: " << *creation.existing
                 << " and is a 0byte file";
    ipcSender_.sendMetricForInode(
        *creation.existing, metadata.type,
        MetricData(kModuleName, "FPE_0_BYTE_CONFLICT_COPY_AVOIDED", MetricType::COUNT, 1, {},
                   {{MetricField::ITEM_NAME, creation.path.string()}}));
    return alreadyExistingNode(fileTreeManager_.getNode(*creation.existing), metadata, creation.tracker,
                               lock);
  }
  // Set before the update so that the steps after it have an inode to report. It is replaced later
  // if the update ends up in a created node.
  creation.result = creation.existing;
  KIV_LOG_INFO << "Item already exist or being created and has inodeid: " << *creation.existing;
  if (isFileLike(metadata)) {
    return updateExistingFileForCreation(creation, lock);
  }
  if (metadata.type == ItemType::FOLDER) {
    creation.tracker = std::make_unique<FleTrackerForOperation>(
        *creation.existing, metadata.systemId, FpeOperationType::Create, database_, fleSender_);
    // An existing folder is brought to the requested name and parent as a rename, since the
    // creation may carry a different place than the one recorded.
    const FpeNodeMetadata modification =
        creationAsModification(creation, fileTreeManager_.getNode(*creation.existing));
    renameChecks(modification, false);
    updateCreationRowIfNotRenamed(creation, renameWithoutChecks(modification, false, true, lock));
  }
  return std::nullopt;
}

// Has three outcomes: matching contents answer with the existing file, a file last changed
// remotely goes through the add path, and any other file is edited and renamed in place.
std::optional<FpeLocalDataManager::ItemCreatedResult> FpeLocalDataManager::updateExistingFileForCreation(
    ItemCreation& creation, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FpeNodeMetadata& metadata = creation.metadata;
  const InodeId existing = *creation.existing;
  const FSFilePtr file = fileTreeManager_.getFile(existing);
  // The version guards against a change made while the mutex was released. If the checksum was
  // compared at version 7 and the file is still at 7, the match holds; at 8 it says nothing about
  // the present contents, so the steps below decide.
  if (creation.reason != PossibleMergeReason::NoMerge && !file->isDeleted() && creation.mergeContentVersion &&
      *creation.mergeContentVersion == file->getContentVersion()) {
    KIV_LOG_INFO << "Locally "
                 << (creation.reason == PossibleMergeReason::NonEmptyMaterializedReimport ? "reimported"
                                                                                          : "created")
                 << " content matches remote content for already-existing item with inodeid: " << existing;
    ipcSender_.sendMetricForInode(
        existing, metadata.type,
        MetricData(kModuleName, "FPE_MATCHING_CONTENT_CONFLICT_COPY_AVOIDED", MetricType::COUNT, 1, {},
                   {{MetricField::ITEM_NAME, creation.path.string()}}));
    return alreadyExistingNode(file, metadata, creation.tracker, lock);
  }
  // Contents that last came from the remote side are not overwritten through editFile. The node
  // that comes back is put in created, and recordCreatedNode then makes its inode the result.
  if (file->getIsLastContentChangeRemote()) {
    creation.created = addFileWithContentsImpl(creation.path, true, metadata, creation.tracker, lock);
    return std::nullopt;
  }
  creation.tracker = std::make_unique<FleTrackerForOperation>(
      existing, metadata.systemId, FpeOperationType::Create, database_, fleSender_);
  const FpeNodeMetadata modification = creationAsModification(creation, file);
  // A symlink has no contents to write, so only its name and place are brought up to date.
  if (!isSymlink(metadata)) {
    editFile(file, modification, lock);
  }
  renameChecks(modification, true);
  updateCreationRowIfNotRenamed(creation, renameWithoutChecks(modification, true, true, lock));
  return std::nullopt;
}

// Rewrites a creation as a change of a known item, with old and new places side by side. With a
// record of "a.txt" in parent 10 and a request for "b.txt" in parent 12, the old fields become
// "a.txt" and 10 and the copied ones keep "b.txt" and 12.
FpeNodeMetadata FpeLocalDataManager::creationAsModification(const ItemCreation& creation,
                                                            const FSNodePtr& node) {
  FpeNodeMetadata modification = creation.metadata;
  modification.__set_inodeId(creation.existing->toIpc());
  // The record is preferred because it holds the place the extension last gave for this item,
  // which can differ from the node's place in the tree.
  if (creation.row) {
    modification.__set_oldName(std::get<2>(*creation.row));
    modification.__set_oldParentId(std::get<1>(*creation.row).toIpc());
  } else {
    modification.__set_oldName(node->getName().string());
    // A node without a parent leaves the old parent as it was copied from the request.
    if (const FSFolderPtr nodeParent = node->getParent()) {
      modification.__set_oldParentId(nodeParent->getInodeId().toIpc());
    }
  }
  return modification;
}

// Brings the creation record to the requested place when no rename was reported. A record of
// "a.txt" in parent 10 is rewritten if either the name or the parent differs; with equal values,
// or no record, the database is left alone.
void FpeLocalDataManager::updateCreationRowIfNotRenamed(const ItemCreation& creation, bool renamed) {
  const FpeNodeMetadata& metadata = creation.metadata;
  const std::optional<FpeDatabase::CreateItemTrackerRow>& row = creation.row;
  if (!renamed && row &&
      (metadata.name != std::get<2>(*row) || InodeId(metadata.parentId) != std::get<1>(*row))) {
    database_.updateCreateItemTrackerRow(*creation.existing, metadata.name, InodeId(metadata.parentId));
  }
}

// Stores what belongs to a node that the add functions returned. For a new item this happens
// inside the open unit of work, so it is committed or undone together with the node.
void FpeLocalDataManager::recordCreatedNode(ItemCreation& creation) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  setFpeFileSystemFlagsWithTx(creation.metadata, creation.created);
  setUploadingErrorWithTxIfIgnoredItem(creation.metadata, creation.created);
  // Overwrites the inode of the existing item when an update produced a node through the add path.
  creation.result = creation.created->getInodeId();
  if (const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(creation.created)) {
    // The tombstone is looked up by path and has three states: absent, true or false. Absent
    // leaves the file as it is, so the optional must be tested before its value.
    const std::optional<bool> mark = consumeMfoTombstone(creation.path.string());
    // Only a differing mark is applied, which avoids needless work for a file that already has it.
    if (mark && *mark != file->getMarkForOffline()) {
      markForOfflineHandler_.markForOffline(*file, *mark);
    }
  }
}

// Closes the unit of work and returns true when the completion has to wait for the item's events.
// The deferral record is written before the commit, so it cannot be missing for an item that was
// committed.
bool FpeLocalDataManager::commitCreationDeferringCompletionOnPendingEvents(ItemCreation& creation) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // No unit means that an existing item was updated. Nothing is left to commit here, and the
  // decision about its completion falls to completeItemCreation.
  if (!creation.unit) {
    return false;
  }
  bool completionDeferred = false;
  const std::optional<InodeId>& result = creation.result;
  if (result && creation.tracker && creation.tracker->getCountOfFleWithEngineProcessingPending() != 0) {
    const FSFolderPtr itemParent = fileTreeManager_.getNode(*result)->getParent();
    // This relies on the numeric order of the enum: a parent with a reason above IGNORED_ITEM does
    // not defer the completion, nor is one recorded. Reordering the enum would change which
    // parents do.
    if (!itemParent || itemParent->getUploadingErrorReason() <= UploadingErrorReason::IGNORED_ITEM) {
      // Reported when the sync application has processed the item's events.
      dataModificationHandler_.insertOrReplaceInodeForFpeInstanceId(*result);
      completionDeferred = true;
    }
  }
  creation.unit->commit();
  // Destroyed right away so that the completion runs outside this unit and not when the
  // ItemCreation goes.
  creation.unit.reset();
  return completionDeferred;
}

FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::completeItemCreation(ItemCreation& creation,
                                                                                 bool completionDeferred,
                                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FpeNodeMetadata& metadata = creation.metadata;
  if (metadata.__isset.deletionConflicted && metadata.deletionConflicted) {
    sendMetricForDeletionConflicted(metadata.type, creation.path, creation.result);
  }
  // The inode is returned without a completion, which tells the caller that the creation was
  // accepted but is still to be reported.
  if (completionDeferred) {
    return {creation.result, std::nullopt};
  }
  std::optional<FSNotifierItem> completion = callCHIfNoFlePendingOrParentIsProblematic(
      creation.tracker, creation.result, systemIdOf(metadata), lock);
  return {creation.result, std::move(completion)};
}

// --- Merge checks and checksums ---

bool FpeLocalDataManager::isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(
    const FpeNodeMetadata& metadata, std::optional<InodeId>& inodeId,
    std::optional<std::uint64_t>& contentVersion, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Cleared first so that an early return cannot leave values from an earlier check behind.
  inodeId.reset();
  contentVersion.reset();
  const bool mayAlreadyExist = metadata.__isset.mayAlreadyExist && metadata.mayAlreadyExist;
  // Only a reimport with contents of its own qualifies; a dataless or empty one has nothing worth
  // comparing.
  if (!mayAlreadyExist || !metadata.__isset.contentPath || metadata.size == 0) {
    return false;
  }
  // Only the length is tested: 39 characters are refused, while any 40 pass and simply fail to
  // match if they are wrong. A bad checksum here gives up the merge and does not fail the request.
  if (!metadata.__isset.checksum || metadata.checksum.size() != kChecksumLength) {
    KIV_LOG_WARNING << "Got itemCreated for materialized reimport, but FPE did not provide a valid-looking"
                    << " checksum. Skipping remote checksum check (fpeNodeMetadata.checksum: "
                    << (metadata.__isset.checksum ? "\"" + metadata.checksum + "\")"
                                                  : std::string("<not set>)"));
    return false;
  }
  const FSFilePtr file = maybeGetNodeIfExistsAndIsFile(metadata);
  if (!file) {
    return false;
  }
  return compareChecksumsOfKnownFile(file, "Reimporting known item", metadata, inodeId, contentVersion, lock);
}

bool FpeLocalDataManager::isCreationThatCanMergeWithExistingNode(const FpeNodeMetadata& metadata,
                                                                 std::optional<InodeId>& inodeId,
                                                                 std::optional<std::uint64_t>& contentVersion,
                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Folders are matched by place alone. Files also need equal checksums, and other types, packages
  // included, do not merge through this check.
  if (metadata.type == ItemType::FOLDER) {
    return isCreationThatCanMergeWithExistingFolder(metadata, inodeId);
  }
  if (metadata.type == ItemType::FILE) {
    return isCreationThatCanMergeWithExistingNonEmptyFile(metadata, inodeId, contentVersion, lock);
  }
  return false;
}

bool FpeLocalDataManager::isCreationThatCanMergeWithExistingNonEmptyFile(
    const FpeNodeMetadata& metadata, std::optional<InodeId>& inodeId,
    std::optional<std::uint64_t>& contentVersion, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  inodeId.reset();
  contentVersion.reset();
  const bool mayAlreadyExist = metadata.__isset.mayAlreadyExist && metadata.mayAlreadyExist;
  // The counterpart of the reimport check: an item flagged mayAlreadyExist has been dealt with
  // there and is not compared twice.
  if (mayAlreadyExist || !metadata.__isset.contentPath || metadata.size == 0) {
    return false;
  }
  const FSFilePtr file = maybeGetNodeIfExistsAndIsFile(metadata);
  // An existing empty file is not compared, because a non-empty creation cannot have the same
  // contents.
  if (!file || metadata.type != ItemType::FILE || cache_.getSize(*file) == 0) {
    return false;
  }
  // The checksum is asked for only once a conflict is known. The exception makes the extension
  // send the creation again with one, so other creations need not compute it.
  if (!metadata.__isset.checksum) {
    KIV_LOG_INFO
        << "Got itemCreated possible to merge with existing node but no checksum, will ask FPE to retry "
           "with checksum";
    KIV_THROW(FpeCreationThatCanMergeWithPreviousNodeException()
              << exceptionInodeIdObject(file->getInodeId().get()));
  }
  return compareChecksumsOfKnownFile(file, "Item creation conflict with known item", metadata, inodeId,
                                     contentVersion, lock);
}

bool FpeLocalDataManager::compareChecksumsOfKnownFile(const FSFilePtr& file, const char* situation,
                                                      const FpeNodeMetadata& metadata,
                                                      std::optional<InodeId>& inodeId,
                                                      std::optional<std::uint64_t>& contentVersion,
                                                      CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Inode and version are read before the comparison releases the mutex; reading them afterwards
  // would hide a change made meanwhile. They stay set even when the checksums differ.
  inodeId = file->getInodeId();
  contentVersion = file->getContentVersion();
  KIV_LOG_INFO << situation << " with inodeId: " << *inodeId << ", contentVersion: " << *contentVersion
               << ". Local contents exist with checksum: \"" << metadata.checksum
               << "\", so calling Engine to get remote checksum";
  return compareChecksums(*inodeId, lock, metadata);
}

bool FpeLocalDataManager::isCreationThatCanMergeWithExistingFolder(const FpeNodeMetadata& metadata,
                                                                   std::optional<InodeId>& inodeId) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  if (!remoteWinsFolderMergingEnabled_) {
    return false;
  }
  const FSFolderPtr folder = std::dynamic_pointer_cast<MacFSFolder>(maybeGetNodeIfExists(metadata));
  if (!folder) {
    return false;
  }
  // The folder's own parent is needed to tell whether it lies directly under the root.
  const FSFolderPtr parent = folder->getParent();
  if (!parent) {
    KIV_THROW(
        ParentFolderNotFoundException()
        << exceptionExceptionMessage("Parent node not found for folder: " + folder->getLocalPath().string())
        << exceptionInodeIdObject(folder->getInodeId().get()));
  }
  // A folder "/Drive/Docs" directly under the root "/Drive" is not merged, while "/Drive/Docs/Sub"
  // can be.
  if (parent->isRootFolder()) {
    KIV_LOG_INFO << "Skipping merge for folder " << folder->getLocalPath()
                 << ", inodeId: " << folder->getInodeId()
                 << " because it's a direct subfolder of the root folder";
    return false;
  }
  // Only a successful check sets the inode. No content version goes with it, as folders are not
  // compared by contents.
  inodeId = folder->getInodeId();
  KIV_LOG_INFO << "Found existing folder that this folder can be merged with: " << folder->getLocalPath()
               << ", inodeId: " << *inodeId;
  return true;
}

std::optional<std::string> FpeLocalDataManager::getRemoteSHA1(InodeId inodeId, CheckableMutexLock& lock,
                                                              const FpeNodeMetadata& metadata) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The engine is asked with the mutex released, so that other operations need not wait for its
  // answer. The callers therefore check again what they read before.
  std::optional<std::string> checksum =
      lock.whileUnlocked([&] { return ipcSender_.getKivItemChecksum(inodeId, metadata.type); });
  // An empty answer is treated as no answer, so it cannot match an empty local checksum.
  if (checksum && checksum->empty()) {
    checksum.reset();
  }
  return checksum;
}

// Compares the engine's checksum with the local one and gives packages a second try with a
// normalized checksum. Returns true on a match, false on a mismatch, and throws when a package
// cannot be decided.
bool FpeLocalDataManager::compareChecksums(InodeId inodeId, CheckableMutexLock& lock,
                                           const FpeNodeMetadata& metadata) {
  KIV_ASSERT_LOCK_HELD(lock);
  const std::optional<std::string> remote = getRemoteSHA1(inodeId, lock, metadata);
  // A missing checksum on either side counts as a mismatch. The comparison is exact, so "ab" and
  // "AB" differ.
  const bool matched = remote && metadata.__isset.checksum && *remote == metadata.checksum;
  KIV_LOG_INFO << "Got Engine remote checksum for known item (inodeId: " << inodeId
               << "): " << quotedOrNotSet(remote) << ", which " << (matched ? "matches" : "doesn't match")
               << " local content checksum";
  if (matched || metadata.type != ItemType::MAC_PACKAGE) {
    return matched;
  }
  KIV_LOG_INFO << "Checksum mismatch for MAC_PACKAGE (inodeId: " << inodeId
               << "), attempting normalized package checksum comparison";
  const std::optional<std::string> normalized = requestNormalizedPackageChecksum(inodeId, lock);
  if (normalized && metadata.__isset.checksum && *normalized == metadata.checksum) {
    KIV_LOG_INFO << "Normalized package checksum matches for inodeId: " << inodeId;
    return true;
  }
  KIV_LOG_INFO << "Normalized package checksum also doesn't match for inodeId: " << inodeId
               << ", normalized: " << quotedOrNotSet(normalized);
  // With a remote checksum that differs and no normalized one, the package may still be equal, so
  // the request fails in a way that allows a retry. With neither checksum it returns false, as
  // there was nothing to compare.
  if (!normalized && remote) {
    KIV_LOG_WARNING << "Normalized checksum unavailable for MAC_PACKAGE reimport (inodeId: " << inodeId
                    << "), signaling server unreachable to allow retry";
    KIV_THROW(FpeNormalizedChecksumUnavailableException() << exceptionInodeIdObject(inodeId.get()));
  }
  return false;
}

}  // namespace kiv
