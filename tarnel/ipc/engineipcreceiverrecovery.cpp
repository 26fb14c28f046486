// Recovery of refused edits and moves: a refused edit is kept as a conflict copy beside the file,
// which returns to the cloud's version; an item whose move was refused goes back, an item that
// took its name meanwhile is moved aside within the same folder.
#include <boost/io/quoted.hpp>
#include <boost/none.hpp>
#include <boost/optional.hpp>
#include <memory>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cacherenametx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerdeletetx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/manager/conflictcopyutil.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// The metadata here is held in std::optional, while the calls on dataModificationHandler_ are
// given boost::optional; an empty value stays empty.
template <typename T>
boost::optional<T> toBoost(const std::optional<T>& value) {
  return value ? boost::optional<T>(*value) : boost::none;
}

// The replaced conflict copy's cache record leaves the cache at once, so that nothing reaches
// its data through the inode; the data goes on commit and comes back with the record otherwise.
class ReplacedCacheFileTx : public Transaction {
 public:
  // record_ doubles as the state of this class: it is set from a successful remove() until
  // commit(), and both the destructor and commit() do nothing while it is null.
  explicit ReplacedCacheFileTx(FpeCache& cache) : cache_(cache) {}
  // Destruction with the record still held means that the unit of work did not commit, so the
  // record goes back under the same file. The exception is caught because one that left a
  // destructor would end the process.
  ~ReplacedCacheFileTx() override {
    if (!record_) {
      return;
    }
    try {
      cache_.undoDeleteCacheFile(*file_, record_);
    } catch (...) {
      KIV_LOG_ERROR << "Could not give back the cache file of " << fmt::log(*file_) << ": "
                    << currentExceptionDiagnosticInformation();
    }
  }

  // A file without a cache record leaves record_ null, which makes the later commit or undo a
  // no-op.
  void remove(FSFilePtr file) {
    if (!cache_.hasCacheFile(file->getInodeId())) {
      return;
    }
    // Detached before file_ is set: if this throws, record_ stays null and the destructor has
    // nothing to give back. Detaching leaves the data in place, which is what makes the undo
    // possible.
    record_ = cache_.detachCacheFile(*file);
    file_ = std::move(file);
  }

  void commit() noexcept override {
    if (!record_) {
      return;
    }
    try {
      cache_.deleteOrphanCacheFile(*record_);
    } catch (...) {
      KIV_LOG_ERROR << "Could not clear the data of the replaced conflict copy " << fmt::log(*file_) << ": "
                    << currentExceptionDiagnosticInformation();
    }
    // Dropped even when the deletion above failed. Otherwise the destructor would take the
    // committed removal for an undone one and link the record to a file that has left the tree.
    record_.reset();
  }

 private:
  FpeCache& cache_;
  FSFilePtr file_;
  std::shared_ptr<FpeCacheFile> record_;
};

// The edited data moves from the file to its conflict copy and the file takes an empty record of
// the cloud's size. Unless the unit of work commits, the file gets its record back with the
// edited data, as dirty as it was; the edit is never lost to a failure.
class ConflictCopyDataMoveTx : public Transaction {
 public:
  // As in ReplacedCacheFileTx, a non-null record_ means that there is something to undo; move()
  // sets it and commit() clears it.
  explicit ConflictCopyDataMoveTx(FpeCache& cache) : cache_(cache) {}
  ~ConflictCopyDataMoveTx() override {
    if (!record_) {
      return;
    }
    try {
      // The file holds the empty record that move() made, unless creating it was what failed,
      // hence the check. It has to go before the old record can take its place.
      if (cache_.hasCacheFile(file_->getInodeId())) {
        cache_.deleteCacheFileLocally(*file_);
      }
      // The copy's record is detached, not deleted: it stands for the edited data, which the file
      // is about to get back.
      if (cache_.hasCacheFile(copy_->getInodeId())) {
        cache_.detachCacheFile(*copy_);
      }
      cache_.linkCacheFileToFile(*file_, record_);
      // Restores the state noted by move(): a file that was clean before the move is unmarked, one
      // that was dirty keeps its mark.
      if (!wasDirty_) {
        cache_.unmarkCacheFileDirty(*file_);
      }
    } catch (...) {
      KIV_LOG_ERROR << "Could not give the edited data back to " << fmt::log(*file_) << ": "
                    << currentExceptionDiagnosticInformation();
    }
  }

  // The data move changes nothing when it throws (an incomplete file).
  void move(const FSFilePtr& file, const FSFilePtr& copy, std::uint64_t cloudSize) {
    // The record and the dirty state are read before moveData(), because afterwards the file no
    // longer has them and the undo could not restore them.
    std::shared_ptr<FpeCacheFile> record = cache_.getCacheFilePtr(*file);
    const bool wasDirty = cache_.hasDirtyData(*file);
    cache_.moveData(*file, *copy);
    // The members are set once moveData() has succeeded. If it throws, record_ is null and the
    // destructor leaves both files alone; if a later step throws, the destructor undoes the whole
    // move.
    file_ = file;
    copy_ = copy;
    record_ = std::move(record);
    wasDirty_ = wasDirty;
    // The new record starts at 0 bytes and then takes the cloud's size. With 500 edited bytes and
    // a cloud version of 300, the 500 go with the copy and the file is left with a record of 300.
    cache_.createCacheFile(*file, 0);
    cache_.editCacheFileRemotely(*file, cloudSize, true);
  }

  // Letting go of the reference is all there is to do: the changes were made by move(), and a null
  // record_ turns off the undo in the destructor.
  void commit() noexcept override { record_.reset(); }

 private:
  FpeCache& cache_;
  FSFilePtr file_;
  FSFilePtr copy_;
  std::shared_ptr<FpeCacheFile> record_;
  bool wasDirty_ = false;
};

}  // namespace

// Works in two stages: the change and the collecting of paths and ids happen under the engine
// mutex, the notifications go out after it is released. Any exception is turned into one that the
// IPC caller can receive.
void BaseEngineIpcReceiver::readOnlyEditRecovery(std::int64_t itemInodeId,
                                                 const NodeMetadata& originalNodeMetadata,
                                                 const std::string& conflictCopyNameSuffix) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << ", file: " << originalNodeMetadata.name;
  try {
    // Filled while the mutex is held, since paths and parents may change as soon as it is
    // released.
    std::optional<FSNotifierItem> fileItem;
    std::optional<FSNotifierItem> copyItem;
    std::optional<FSNotifierItem> replacedItem;
    {
      CheckableMutexLock lock(engineMutex_);
      const FSFilePtr file = fileTreeManager_.getFile(InodeId(itemInodeId));
      std::optional<FSFilePtr> replaced;
      const FSFilePtr copy =
          readOnlyEditRecoveryImpl(lock, file, originalNodeMetadata, replaced, conflictCopyNameSuffix);
      const FSFolderPtr parent = file->getParent();
      fileItem = FSNotifierItem{file->getLocalPath().string(), file->getInodeId(), parent->getInodeId()};
      copyItem = FSNotifierItem{copy->getLocalPath().string(), copy->getInodeId(), parent->getInodeId()};
      if (replaced) {
        // The replaced copy has left the tree; it was the folder's child of that name.
        replacedItem = FSNotifierItem{(parent->getLocalPath() / (*replaced)->getName()).string(),
                                      (*replaced)->getInodeId(), parent->getInodeId()};
      }
    }
    // The removal is announced before the addition because the new copy takes the name of the
    // replaced one; in the other order the removal could be taken for that of the new copy.
    if (replacedItem) {
      notifier_->itemRemove(*replacedItem);
    }
    notifier_->itemMetadataChange(*fileItem);
    notifier_->itemAdd(true, *copyItem);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "readOnlyEditRecovery", false);
  }
}

// The caller holds the engine mutex throughout. The steps are: check, open a unit of work, clear
// the name of the copy, add the copy, move the edited data to it, give the file the cloud's
// metadata, commit. An exception before the commit undoes the steps through their transactions.
// Returns the new copy; replacedConflictCopy is set if an older one made way for it.
FSFilePtr BaseEngineIpcReceiver::readOnlyEditRecoveryImpl(CheckableMutexLock& lock, const FSFilePtr& file,
                                                          const NodeMetadata& originalNodeMetadata,
                                                          std::optional<FSFilePtr>& replacedConflictCopy,
                                                          const std::string& conflictCopyNameSuffix) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Every check that may refuse runs before the first change.
  const std::uint64_t size = checkedFileSize(originalNodeMetadata);
  cache_.verifyCreateConflictCopyRemotely(*file);
  const FSFolderPtr parent = file->getParent();
  // The predicate tells which holder of a name may be replaced: a file already marked as a
  // conflict copy. The isFile() test has to come first, as the cast is valid for files alone.
  const fs::path copyName =
      ConflictCopyUtil::getConflictNodeName(*file, conflictCopyNameSuffix, [](const MacFSNode& holder) {
        return holder.isFile() && static_cast<const MacFSFile&>(holder).isConflictCopy();
      });
  checkValidName(copyName.string(), true);
  FSFilePtr replaced;
  std::optional<NodeMetadata> replacedMetadata;
  // The unchecked cast needs the holder to be a file; it relies on the predicate above, which
  // accepts nothing else.
  if (const FSNodePtr holder = ConflictCopyUtil::getConflictNodeAtTargetPath(*parent, copyName)) {
    replaced = std::static_pointer_cast<MacFSFile>(holder);
    // Read while the replaced copy is still in the tree; handleReadOnlyEditRecovery() needs it
    // after the node has been deleted.
    replacedMetadata = fleFactory_.getNodeMetadataAtLastConsistentState(*replaced);
  }
  // Taken before the file gets the cloud's metadata below, so that the copy receives the metadata
  // belonging to the edit.
  const NodeMetadata fileMetadata = fleFactory_.getCurrentNodeMetadata(*file);

  // Each add() below joins this unit of work. Leaving the function without commit() lets the
  // transactions undo their parts.
  TransactionsOnThread transactions(database_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  // The old copy leaves the cache and the tree first, so that its name is free when addFile()
  // runs.
  if (replaced) {
    TransactionsOnThread::add<ReplacedCacheFileTx>(cache_).remove(replaced);
    TransactionsOnThread::add<FileTreeManagerDeleteTx>(fileTreeManager_).deleteNode(replaced);
  }
  const FSFilePtr copy =
      TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_).addFile(parent, copyName, {});
  // This mark is what the predicate above looks for, so a later recovery that arrives at the same
  // name can replace this copy.
  TransactionsOnThread::add<SetConflictCopyTx>(*copy, true);
  if (replaced) {
    bookkeepingHelper(*replaced, OperationType::REMOVE, lock, parent, false, false);
  }
  // The copy is new: the undo of its addition takes its metadata with it.
  FpeFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(copy, fileMetadata);
  // Needs the copy to be in the tree already, and runs before the file's metadata is set to the
  // cloud's, so the file has its empty record by then.
  TransactionsOnThread::add<ConflictCopyDataMoveTx>(cache_).move(file, copy, size);
  TransactionsOnThread::add<SetIsPackageNodeTx>(*file, originalNodeMetadata.type == ItemType::MAC_PACKAGE);
  TransactionsOnThread::add<BaseFileTreeManagerSetFSNodeMetadataTx>().setFileMetadata(file,
                                                                                      originalNodeMetadata);
  // A separate pointer is handed over, so that `file`, used again below, still points to the same
  // node whatever the call does with its argument.
  FSFilePtr updated = file;
  remoteUpdateTx(updated);
  auto& markTx = TransactionsOnThread::add<MarkForOfflineNodeTx>(markForOfflineHandler_);
  dataModificationHandler_.handleReadOnlyEditRecovery(
      file, copy, replaced ? boost::optional<FSFilePtr>(replaced) : boost::none, toBoost(replacedMetadata));
  markTx.handleCreation(*file);
  transactions.commit();
  // Set after the commit, so that the caller announces a removal only if it took place.
  if (replaced) {
    replacedConflictCopy = replaced;
  }
  return copy;
}

// Has the same two stages as readOnlyEditRecovery(): the moves are made under the engine mutex,
// and the notifications are sent from the recorded metadata once it is released.
void BaseEngineIpcReceiver::forbiddenMoveRecovery(std::int64_t itemInodeId, std::int64_t newParentInodeId,
                                                  std::int64_t oldParentInodeId, const std::string& newName,
                                                  const std::string& oldName,
                                                  const std::string& moveAsideNameSuffix) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", old name: " << boost::io::quoted(oldName, '&')
               << ", old parent: " << oldParentInodeId << ", new name: " << boost::io::quoted(newName, '&')
               << ", new parent: " << newParentInodeId;
  try {
    NodeMetadata before;
    NodeMetadata after;
    std::optional<NodeMetadata> asideBefore;
    std::optional<NodeMetadata> asideAfter;
    std::optional<FSNodePtr> aside;
    {
      CheckableMutexLock lock(engineMutex_);
      forbiddenMoveRecoveryImpl(lock, itemInodeId, newParentInodeId, oldParentInodeId, newName, oldName,
                                moveAsideNameSuffix, before, after, asideBefore, asideAfter, aside);
    }
    notifier_->itemMove(FSNotifierItem::fromMetadata(before), FSNotifierItem::fromMetadata(after));
    // A set `aside` implies that asideBefore and asideAfter are set too, which makes the
    // dereferences below valid.
    if (aside) {
      // The occupant moved within the target folder, which both records name; the request's
      // parent values may be 0 or name the item's old folder.
      notifier_->itemMove(FSNotifierItem::fromMetadata(*asideBefore),
                          FSNotifierItem::fromMetadata(*asideAfter));
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "forbiddenMoveRecovery", false);
  }
}

void BaseEngineIpcReceiver::forbiddenMoveRecoveryImpl(
    CheckableMutexLock& lock, std::int64_t itemInodeId, std::int64_t newParentInodeId,
    std::int64_t oldParentInodeId, const std::string& newName, const std::string& oldName,
    const std::string& moveAsideNameSuffix, NodeMetadata& itemBefore, NodeMetadata& itemAfter,
    std::optional<NodeMetadata>& movedAsideBefore, std::optional<NodeMetadata>& movedAsideAfter,
    std::optional<FSNodePtr>& movedAsideNode) {
  KIV_ASSERT_LOCK_HELD(lock);
  const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
  FSFolderPtr targetParent;
  fs::path targetName;
  // Validates the request and fills targetParent and targetName, the place the item goes back to.
  checkValidMoveAndGetTargetParentAndName(node, newParentInodeId, oldParentInodeId, newName, oldName,
                                          targetParent, targetName);
  const std::optional<FSNodePtr> occupant = getConflictNodeAtTargetPath(node, targetParent, targetName);
  // Every check that may refuse runs before the first change.
  fs::path asideName;
  // Only a file has cached data to verify; a folder goes straight to the choice of name. No
  // predicate is passed here, and unlike in the edit recovery the occupant is renamed, not
  // deleted.
  if (occupant) {
    if ((*occupant)->isFile()) {
      cache_.verifyMoveItemRemotely(static_cast<const MacFSFile&>(**occupant));
    }
    asideName = ConflictCopyUtil::getConflictNodeName(**occupant, moveAsideNameSuffix, {});
    checkValidName(asideName.string(), (*occupant)->isFile());
  }

  TransactionsOnThread transactions(database_);
  auto& markTx = TransactionsOnThread::add<MarkForOfflineNodeTx>(markForOfflineHandler_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  // Each of the two moves gets its own pair of cache and tree transactions. This pair stays
  // without work when there is no occupant.
  auto& asideCacheTx = TransactionsOnThread::add<CacheRenameTx>(cache_);
  auto& asideTreeTx = TransactionsOnThread::add<FileTreeManagerRenameTx>(fileTreeManager_);
  std::optional<NodeMetadata> asideBefore;
  std::optional<NodeMetadata> asideAfter;
  // Has to precede the item's own move, which needs the target name to be free. The folder is the
  // same, only the name changes.
  if (occupant) {
    asideBefore.emplace();
    asideAfter.emplace();
    moveHelper(asideTreeTx, asideCacheTx, *occupant, targetParent, asideName, *asideBefore, *asideAfter,
               lock);
  }
  auto& itemCacheTx = TransactionsOnThread::add<CacheRenameTx>(cache_);
  auto& itemTreeTx = TransactionsOnThread::add<FileTreeManagerRenameTx>(fileTreeManager_);
  moveHelper(itemTreeTx, itemCacheTx, node, targetParent, targetName, itemBefore, itemAfter, lock);
  dataModificationHandler_.handleForbiddenMoveRecovery(
      node, itemBefore, itemAfter, occupant ? boost::optional<FSNodePtr>(*occupant) : boost::none,
      toBoost(asideBefore), toBoost(asideAfter));
  // Compares the ids as the request gave them: 7 and 7 is a rename within one folder and is
  // skipped, 7 and 9 is handled as an arrival in another folder.
  if (oldParentInodeId != newParentInodeId) {
    markTx.handleCreation(*node);
  }
  transactions.commit();
  // Handed out after the commit, so a failed recovery leaves these outputs as the caller passed
  // them.
  movedAsideBefore = std::move(asideBefore);
  movedAsideAfter = std::move(asideAfter);
  movedAsideNode = occupant;
}

}  // namespace kiv
