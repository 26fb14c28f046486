// Item creation from the extension and the checks that let a creation merge with an item the
// engine already has.
#include <boost/exception_ptr.hpp>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/cache/fpe/fpecontentpath.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/exitsignal/exitsignal.h"
#include "tarnel/filesystem/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"
#include "tarnel/filesystem/filetree/manager/filetreemanager.h"
#include "tarnel/filesystem/filetree/nodename.h"
#include "tarnel/filesystem/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/filesystem/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/filesystem/manager/fpe/reimporttracker.h"
#include "tarnel/filesystem/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/filesystem/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/ipc/ports/ipcsender.h"
#include "tarnel/util/transaction.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

constexpr char kModuleName[] = "itemCreated";
// The length of a hexadecimal SHA-1.
constexpr std::size_t kChecksumLength = 40;

// Packages are handled as files throughout creation: they need a content path and go through the
// same call that adds a file.
bool isFileLike(const FpeNodeMetadata& metadata) {
  return metadata.type == ItemType::FILE || metadata.type == ItemType::MAC_PACKAGE;
}

// An optional field the sender left out still has a default value, so the `__isset` flag is
// consulted before the value is used.
bool isSymlink(const FpeNodeMetadata& metadata) {
  return metadata.__isset.isSymlink && metadata.isSymlink;
}

std::optional<std::string> systemIdOf(const FpeNodeMetadata& metadata) {
  return metadata.__isset.systemId ? std::optional<std::string>(metadata.systemId) : std::nullopt;
}

std::string quotedOrNotSet(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : std::string("<not set>");
}

// A value without a generated name is shown as its number, so logs and metrics still identify it.
std::string itemTypeName(ItemType::type type) {
  const auto found = _ItemType_VALUES_TO_NAMES.find(type);
  return found != _ItemType_VALUES_TO_NAMES.end() ? found->second : std::to_string(static_cast<int>(type));
}

// Names that would reach another item than the one created (empty, ".", "..", "/" or NUL in
// them), or that are too long for an item, are refused before any path is built from them.
void requireValidCreatedName(const FpeNodeMetadata& metadata) {
  // A request without a name is refused in the same way as one with an invalid name.
  if (metadata.__isset.name && isValidNewItemName(metadata.name, isFileLike(metadata))) {
    return;
  }
  KIV_LOG_WARNING << "Refusing to create an item with an invalid name, parent inodeId: " << metadata.parentId;
  FpeOperationException exception;
  exception.__set_errorCode(FSErrorCode::ITEM_NAME_NOT_VALID);
  throw exception;
}

}  // namespace

// Validates the name, runs the two merge checks and hands their findings to itemCreatedImpl. The
// checks may release the lock while they ask for a remote checksum, so the inode and content
// version they return describe the tree before that wait and have to be looked at again
// afterwards.
FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::itemCreated(const FpeNodeMetadata& metadata) {
  CheckableMutexLock lock(mutex_);
  requireValidCreatedName(metadata);
  std::optional<InodeId> mergeInode;
  std::optional<std::uint64_t> mergeContentVersion;
  PossibleMergeReason reason = PossibleMergeReason::NoMerge;
  // The reimport check goes first and requires `mayAlreadyExist`, while the file check below
  // requires its absence, so a file request reaches at most one checksum comparison. The folder
  // check does not look at that flag.
  if (isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(metadata, mergeInode, mergeContentVersion,
                                                                 lock)) {
    reason = PossibleMergeReason::NonEmptyMaterializedReimport;
  } else if (isCreationThatCanMergeWithExistingNode(metadata, mergeInode, mergeContentVersion, lock)) {
    reason = PossibleMergeReason::CreationThatCanMergeWithExistingNode;
  }
  return itemCreatedImpl(metadata, mergeInode, mergeContentVersion, reason, lock);
}

// Builds the path, or throws when the parent is unknown. In that case it first removes the staged
// contents, since no item will take them over. The merge checks reach this method too, so a
// request can end here before itemCreatedImpl is entered.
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
      // A failed removal is just logged: the caller still has to receive the missing parent as the
      // error.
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

// Returns null when nothing is at the path or the parent is not a folder, but throws when the
// parent is unknown. The getNode call relies on the path check before it having found the parent.
FSNodePtr FpeLocalDataManager::maybeGetNodeIfExists(const FpeNodeMetadata& metadata) {
  const fs::path path = checkItemToBeCreatedHasKnownParentAndGetFullItemPath(metadata);
  // A parent that is not a folder holds no children.
  const FSFolderPtr parent =
      std::dynamic_pointer_cast<MacFSFolder>(fileTreeManager_.getNode(InodeId(metadata.parentId)));
  return parent ? fileTreeManager_.maybeGetNode(path) : nullptr;
}

// A folder at the path gives null, just as an empty place does.
FSFilePtr FpeLocalDataManager::maybeGetNodeIfExistsAndIsFile(const FpeNodeMetadata& metadata) {
  return std::dynamic_pointer_cast<MacFSFile>(maybeGetNodeIfExists(metadata));
}

void FpeLocalDataManager::sendMetricForDeletionConflicted(const ItemType::type& type, const fs::path& path,
                                                          const std::optional<InodeId>& inodeId) {
  std::map<MetricField, std::string> values{{MetricField::ITEM_NAME, path.string()}};
  // The inode is absent when the request ended without an item, for instance for a type that
  // creation ignores.
  if (inodeId) {
    values.emplace(MetricField::NUMERIC_VALUE, std::to_string(inodeId->get()));
  }
  ipcSender_.sendMetricForItemType(
      type, MetricData(kModuleName, "FPE_DELETION_CONFLICTED", MetricType::COUNT, 1, {}, values));
}

// Ends in one of three ways: the request is answered with an existing node, makes a new one, or is
// replayed as an edit and rename of an existing one. The lock is held on entry and again on every
// way out, though it is released in between while the exit signal fires.
FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::itemCreatedImpl(
    const FpeNodeMetadata& metadata, const std::optional<InodeId>& mergeInode,
    const std::optional<std::uint64_t>& mergeContentVersion, PossibleMergeReason reason,
    CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Resolved again even though a merge check may have done so, because the parent can disappear
  // while a check waits for a checksum without the lock.
  const fs::path path = checkItemToBeCreatedHasKnownParentAndGetFullItemPath(metadata);
  std::unique_ptr<FleTrackerForOperation> tracker;
  std::optional<InodeId> result;

  const FSNodePtr parent = fileTreeManager_.getNode(InodeId(metadata.parentId));
  if (parent->getItemType() != ItemType::FOLDER) {
    KIV_LOG_ERROR << "Parent item type is: " << itemTypeName(parent->getItemType());
    // Throwing and catching at once yields an exception pointer that can be given to the signal
    // and then rethrown to the caller.
    boost::exception_ptr error;
    try {
      KIV_THROW(FpeParentTypeNotFolderException() << exceptionInodeIdObject(parent->getInodeId().get()));
    } catch (...) {
      error = boost::current_exception();
    }
    {
      // Whoever fires must not hold a mutex that a slot of the signal may take.
      lock.unlock();
      // Takes the lock back in a destructor, so the caller finds it held even when a slot of the
      // signal throws.
      struct Relock {
        CheckableMutexLock& lock;
        ~Relock() { lock.lock(); }
      } relock{lock};
      exitSignal_("Parent item type is not Folder for the creation request", error);
    }
    boost::rethrow_exception(error);
  }

  const bool mayAlreadyExist = metadata.__isset.mayAlreadyExist && metadata.mayAlreadyExist;
  FSNodePtr candidate;
  // A reimport enters here even when no merge check succeeded, because it may still find its item
  // by path. A successful reimport check needs no separate test, as it implies `mayAlreadyExist`.
  if (reason == PossibleMergeReason::CreationThatCanMergeWithExistingNode || mayAlreadyExist) {
    if (mayAlreadyExist) {
      reimportTracker_.startTrackingReimport();
    }
    ipcSender_.sendMetricForItemType(
        metadata.type,
        MetricData(kModuleName, mayAlreadyExist ? "FPE_REIMPORT" : "FPE_CREATE_MERGE", MetricType::COUNT, 1,
                   {}, {{MetricField::ITEM_TYPE, itemTypeName(metadata.type)}}));
    // The checks ran with the engine lock released: the candidate may have gone meanwhile.
    if (mergeInode) {
      candidate = fileTreeManager_.maybeGetNode(*mergeInode);
    }
    // Without the checked node, whatever is at the path now becomes the candidate. The reason is
    // dropped with it, since a checksum match belongs to the node it was made for and must not let
    // another one take the matching-content shortcut below.
    if (!candidate) {
      candidate = fileTreeManager_.maybeGetNode(path);
      reason = PossibleMergeReason::NoMerge;
    }
    // With no contents to store or compare, there is nothing left to do but report the known item.
    // A folder merge without a content path ends here as well.
    if (candidate && !metadata.__isset.contentPath) {
      KIV_LOG_INFO << "Merging dataless reimport with existing inode: " << candidate->getInodeId();
      return alreadyExistingNode(candidate, metadata, tracker, lock);
    }
  }

  // Has to follow the branch above, or a reimport of a known file without contents would be
  // refused. Symlinks are exempt and may come without a content path.
  if (isFileLike(metadata) && !isSymlink(metadata) && !metadata.__isset.contentPath) {
    KIV_THROW(NodeMissingContentPathException() << exceptionPathObject(path));
  }

  // An item without the extension's identifier has no creation record to find.
  const std::optional<FpeDatabase::CreateItemTrackerRow> row =
      metadata.__isset.systemId ? database_.maybeGetCreateItemTrackerRow(metadata.systemId) : std::nullopt;
  // The creation record takes precedence over the candidate: it holds the inode an earlier request
  // with the same identifier produced, even if that item now has another name or place. Its fields
  // are used below as inode, parent and name, in that order.
  std::optional<InodeId> existing;
  if (row) {
    existing = std::get<0>(*row);
  } else if (candidate) {
    existing = candidate->getInodeId();
  }

  FSNodePtr created;
  // A new item and the record of its pending completion are one unit of work: one commit.
  std::optional<TransactionsOnThread> unit;
  if (!existing) {
    // Stays open until the commit near the end, so an exception on the way leaves the method
    // without committing. Requests for an existing item do not open it.
    unit.emplace(database_);
    if (isFileLike(metadata)) {
      created = addFileWithContentsImpl(path, false, metadata, tracker, lock);
    } else if (metadata.type == ItemType::FOLDER) {
      created = addFolderImpl(path, metadata, tracker, lock);
    } else {
      // Leaves `created` null and `result` empty, so the method goes on without an inode to
      // return.
      KIV_LOG_INFO << " ignoring create of unknown type " << itemTypeName(metadata.type);
    }
  } else if (metadata.__isset.contentPath && metadata.size == 0) {
    // An empty file has no contents worth an edit or a second copy, so the request is answered
    // with the item that is already there.
    KIV_LOG_INFO << "Item already exists or being created and has inodeid: " << *existing
                 << " and is a 0byte file";
    ipcSender_.sendMetricForInode(
        *existing, metadata.type,
        MetricData(kModuleName, "FPE_0_BYTE_CONFLICT_COPY_AVOIDED", MetricType::COUNT, 1, {},
                   {{MetricField::ITEM_NAME, path.string()}}));
    return alreadyExistingNode(fileTreeManager_.getNode(*existing), metadata, tracker, lock);
  } else {
    // The replay as a modification keeps this inode. If a new node is made below instead, its
    // inode replaces this one.
    result = existing;
    KIV_LOG_INFO << "Item already exist or being created and has inodeid: " << *existing;
    // The request as an edit, rename or move of the existing item, from where the extension last
    // saw it (the creation record, or the item's place now when there is none).
    const auto asModification = [&](const FSNodePtr& node) {
      FpeNodeMetadata modification = metadata;
      modification.__set_inodeId(existing->toIpc());
      if (row) {
        // If the record says a.txt in parent 10 and the request says b.txt in parent 12, the
        // modification goes from the first to the second, a rename and a move in one. Using the
        // item's present name instead would lose what the extension last knew.
        modification.__set_oldName(std::get<2>(*row));
        modification.__set_oldParentId(std::get<1>(*row).toIpc());
      } else {
        modification.__set_oldName(node->getName().string());
        if (const FSFolderPtr nodeParent = node->getParent()) {
          modification.__set_oldParentId(nodeParent->getInodeId().toIpc());
        }
      }
      return modification;
    };
    // When no rename took place but the request differs from the record, the record still has to
    // take the requested name and parent, because the next request with this identifier starts
    // from it. A rename that did happen leaves the record alone here.
    const auto updateRowIfNotRenamed = [&](bool renamed) {
      if (!renamed && row &&
          (metadata.name != std::get<2>(*row) || InodeId(metadata.parentId) != std::get<1>(*row))) {
        database_.updateCreateItemTrackerRow(*existing, metadata.name, InodeId(metadata.parentId));
      }
    };
    if (isFileLike(metadata)) {
      const FSFilePtr file = fileTreeManager_.getFile(*existing);
      // The checksum was compared without the lock, so the match holds just for the content
      // version noted before. If that was 4 and the file is at 5 by now, the contents have changed
      // and the request takes the ordinary path below.
      if (reason != PossibleMergeReason::NoMerge && !file->isDeleted() && mergeContentVersion &&
          *mergeContentVersion == file->getContentVersion()) {
        KIV_LOG_INFO << "Locally "
                     << (reason == PossibleMergeReason::NonEmptyMaterializedReimport ? "reimported"
                                                                                     : "created")
                     << " content matches remote content for already-existing item with inodeid: "
                     << *existing;
        ipcSender_.sendMetricForInode(
            *existing, metadata.type,
            MetricData(kModuleName, "FPE_MATCHING_CONTENT_CONFLICT_COPY_AVOIDED", MetricType::COUNT, 1, {},
                       {{MetricField::ITEM_NAME, path.string()}}));
        return alreadyExistingNode(file, metadata, tracker, lock);
      }
      if (file->getIsLastContentChangeRemote()) {
        // Editing would put the local contents over a change that came from the remote side. The
        // contents are therefore added through the creation call, and the node it returns supplies
        // the result.
        created = addFileWithContentsImpl(path, true, metadata, tracker, lock);
      } else {
        // The tracker has to exist before the edit and the rename, because pending events decide
        // at the end whether completion can be reported at once.
        tracker = std::make_unique<FleTrackerForOperation>(*existing, metadata.systemId,
                                                           FpeOperationType::Create, database_, fleSender_);
        const FpeNodeMetadata modification = asModification(file);
        // A symlink was allowed through without a content path, so it skips the content edit and
        // takes part just in the rename.
        if (!isSymlink(metadata)) {
          editFile(file, modification, lock);
        }
        // The checks have to pass first, as the rename that follows does not repeat them.
        renameChecks(modification, true);
        updateRowIfNotRenamed(renameWithoutChecks(modification, true, true, lock));
      }
    } else if (metadata.type == ItemType::FOLDER) {
      tracker = std::make_unique<FleTrackerForOperation>(*existing, metadata.systemId,
                                                         FpeOperationType::Create, database_, fleSender_);
      const FpeNodeMetadata modification = asModification(fileTreeManager_.getNode(*existing));
      renameChecks(modification, false);
      updateRowIfNotRenamed(renameWithoutChecks(modification, false, true, lock));
    }
  }

  // Null when an existing item was modified or the type was ignored; those requests get neither
  // the flags nor the mark below.
  if (created) {
    setFpeFileSystemFlagsWithTx(metadata, created);
    setUploadingErrorWithTxIfIgnoredItem(metadata, created);
    result = created->getInodeId();
    if (const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(created)) {
      // A mark remembered for this path is applied to the new file if it differs from the one the
      // file already has. With a remembered true and a file already marked, nothing is written.
      // Folders do not consult it.
      const std::optional<bool> mark = consumeMfoTombstone(path.string());
      if (mark && *mark != file->getMarkForOffline()) {
        markForOfflineHandler_.markForOffline(*file, *mark);
      }
    }
  }
  bool completionDeferred = false;
  if (unit) {
    // Completion is put off just for a new item with events still pending.
    if (result && tracker && tracker->getCountOfFleWithEngineProcessingPending() != 0) {
      const FSFolderPtr itemParent = fileTreeManager_.getNode(*result)->getParent();
      // The comparison depends on the order of the enumerators: reasons up to and including
      // IGNORED_ITEM do not stop the deferral, later ones do. An item without a parent may be
      // deferred too.
      if (!itemParent || itemParent->getUploadingErrorReason() <= UploadingErrorReason::IGNORED_ITEM) {
        // Reported when the sync application has processed the item's events.
        dataModificationHandler_.insertOrReplaceInodeForFpeInstanceId(*result);
        completionDeferred = true;
      }
    }
    // Committed before any completion is reported, so the extension does not hear of an item that
    // is not yet stored. The record of a deferred completion is part of the same commit.
    unit->commit();
    unit.reset();
  }
  if (metadata.__isset.deletionConflicted && metadata.deletionConflicted) {
    sendMetricForDeletionConflicted(metadata.type, path, result);
  }
  // The caller gets the inode now and no completion item. Calling the method below as well could
  // report the item twice.
  if (completionDeferred) {
    return {result, std::nullopt};
  }
  std::optional<FSNotifierItem> completion =
      callCHIfNoFlePendingOrParentIsProblematic(tracker, result, systemIdOf(metadata), lock);
  return {result, std::move(completion)};
}

// --- Merge checks and checksums ---

bool FpeLocalDataManager::isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(
    const FpeNodeMetadata& metadata, std::optional<InodeId>& inodeId,
    std::optional<std::uint64_t>& contentVersion, CheckableMutexLock& lock) {
  // The conditions that need no lookup come first, since the comparison at the end releases the
  // lock and waits for another process. Empty contents are turned away here because
  // itemCreatedImpl deals with them without a checksum.
  KIV_ASSERT_LOCK_HELD(lock);
  inodeId.reset();
  contentVersion.reset();
  const bool mayAlreadyExist = metadata.__isset.mayAlreadyExist && metadata.mayAlreadyExist;
  if (!mayAlreadyExist || !metadata.__isset.contentPath || metadata.size == 0) {
    return false;
  }
  // Just the length is tested, so 39 characters fail and any 40 pass. A missing checksum merely
  // skips the merge here, whereas the check for ordinary creations throws to have the request
  // repeated with one.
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

// Folders are matched by place alone and files by contents. Any other type, packages included,
// gives false, so a package can merge by checksum just as a reimport.
bool FpeLocalDataManager::isCreationThatCanMergeWithExistingNode(const FpeNodeMetadata& metadata,
                                                                 std::optional<InodeId>& inodeId,
                                                                 std::optional<std::uint64_t>& contentVersion,
                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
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
  if (mayAlreadyExist || !metadata.__isset.contentPath || metadata.size == 0) {
    return false;
  }
  const FSFilePtr file = maybeGetNodeIfExistsAndIsFile(metadata);
  // An existing file without contents is no match for the non-empty ones in the request, so no
  // checksum is asked for.
  if (!file || metadata.type != ItemType::FILE || cache_.getSize(*file) == 0) {
    return false;
  }
  if (!metadata.__isset.checksum) {
    KIV_LOG_INFO
        << "Got itemCreated possible to merge with existing node but no checksum, will ask FPE to retry "
           "with checksum";
    // Reached once a non-empty file is known to be at the path, so a checksum is demanded just for
    // creations that could merge. The exception leaves before itemCreatedImpl runs, and the retry
    // starts with nothing created.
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
  // Inode and version are noted before the lock is released, which lets itemCreatedImpl detect a
  // change made during the wait. They stay set when the comparison fails, so callers must go by
  // the return value and not by whether these are filled.
  inodeId = file->getInodeId();
  contentVersion = file->getContentVersion();
  KIV_LOG_INFO << situation << " with inodeId: " << *inodeId << ", contentVersion: " << *contentVersion
               << ". Local contents exist with checksum: \"" << metadata.checksum
               << "\", so calling Engine to get remote checksum";
  return compareChecksums(*inodeId, lock, metadata);
}

// Sets the inode just before returning true and leaves it as it was on every other way out, unlike
// the file checks, which reset it first. No content version is involved, since a folder has no
// contents to compare.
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
  const FSFolderPtr parent = folder->getParent();
  if (!parent) {
    KIV_THROW(
        ParentFolderNotFoundException()
        << exceptionExceptionMessage("Parent node not found for folder: " + folder->getLocalPath().string())
        << exceptionInodeIdObject(folder->getInodeId().get()));
  }
  // A folder directly under the root is not merged, while one a level deeper is: with A in the
  // root and B in A, a creation of B can merge and one of A cannot.
  if (parent->isRootFolder()) {
    KIV_LOG_INFO << "Skipping merge for folder " << folder->getLocalPath()
                 << ", inodeId: " << folder->getInodeId()
                 << " because it's a direct subfolder of the root folder";
    return false;
  }
  inodeId = folder->getInodeId();
  KIV_LOG_INFO << "Found existing folder that this folder can be merged with: " << folder->getLocalPath()
               << ", inodeId: " << *inodeId;
  return true;
}

// The call to the sync application runs without the engine lock, and the lock is held again
// whether it returns or throws. Nodes and versions read before this call may be out of date after
// it.
std::optional<std::string> FpeLocalDataManager::getRemoteSHA1(InodeId inodeId, CheckableMutexLock& lock,
                                                              const FpeNodeMetadata& metadata) {
  KIV_ASSERT_LOCK_HELD(lock);
  std::optional<std::string> checksum;
  lock.unlock();
  try {
    checksum = ipcSender_.getKivItemChecksum(inodeId, metadata.type);
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  // An empty answer is treated as no checksum, so compareChecksums sees it as unknown and not as a
  // value that differs.
  if (checksum && checksum->empty()) {
    checksum.reset();
  }
  return checksum;
}

// Returns true on an exact match of the two strings, so a difference in letter case counts as a
// mismatch. A checksum absent on either side is no match. Packages get a second comparison against
// a normalized checksum before they are given up.
bool FpeLocalDataManager::compareChecksums(InodeId inodeId, CheckableMutexLock& lock,
                                           const FpeNodeMetadata& metadata) {
  KIV_ASSERT_LOCK_HELD(lock);
  const std::optional<std::string> remote = getRemoteSHA1(inodeId, lock, metadata);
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
  // A package whose remote checksum is known but whose normalized one is not cannot be called
  // different yet, so this throws instead of answering. With neither checksum, or with a
  // normalized one that differs, the answer is false and the request goes on without a merge.
  if (!normalized && remote) {
    KIV_LOG_WARNING << "Normalized checksum unavailable for MAC_PACKAGE reimport (inodeId: " << inodeId
                    << "), signaling server unreachable to allow retry";
    KIV_THROW(FpeNormalizedChecksumUnavailableException() << exceptionInodeIdObject(inodeId.get()));
  }
  return false;
}

}  // namespace kiv
