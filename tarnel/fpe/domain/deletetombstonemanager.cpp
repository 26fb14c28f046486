/*
 * Keeps three containers that are read together: who is on which folder, the sets that hold items,
 * and the ids in withoutSet_ that lost theirs. A pair is registered when the id is on the folder
 * and not in withoutSet_; a missing set then reads as empty. An enumerator has one set for all its
 * folders, so a change through one shows on the others. Changes that can be undone first save what
 * they overwrite in an object of the caller, which the matching undo writes back. Undos must run
 * newest first, since they put back whole sets.
 */
#include "tarnel/fpe/domain/deletetombstonemanager.h"

#include <algorithm>
#include <sstream>

#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {

// Inserting a, b, c gives first_ = a and others_ = [b, c]; a second b returns false. Duplicates
// must stay out because erase removes one occurrence.
bool DeleteTombstoneManager::FolderEnumerators::insert(const EnumeratorId& id) {
  if (!hasFirst_) {
    first_ = id;
    hasFirst_ = true;
    return true;
  }
  if (contains(id)) {
    return false;
  }
  if (!others_) {
    others_ = std::make_unique<std::vector<EnumeratorId>>();
  }
  others_->push_back(id);
  return true;
}

// Fills the gap with the last id, so order is not kept: erasing a from a, [b, c, d] leaves d, [b,
// c].
bool DeleteTombstoneManager::FolderEnumerators::erase(const EnumeratorId& id) {
  if (!hasFirst_) {
    return false;
  }
  if (first_ == id) {
    if (others_) {
      first_ = std::move(others_->back());
      others_->pop_back();
    } else {
      first_.clear();
      first_.shrink_to_fit();
      hasFirst_ = false;
    }
  } else {
    if (!others_) {
      return false;
    }
    const auto found = std::find(others_->begin(), others_->end(), id);
    if (found == others_->end()) {
      return false;
    }
    if (found != others_->end() - 1) {
      *found = std::move(others_->back());
    }
    others_->pop_back();
  }
  // A vector left empty here would make the next erase of first_ call back() on nothing.
  if (others_ && others_->empty()) {
    others_.reset();
  }
  return true;
}

bool DeleteTombstoneManager::FolderEnumerators::contains(const EnumeratorId& id) const {
  return hasFirst_ &&
         (first_ == id || (others_ && std::find(others_->begin(), others_->end(), id) != others_->end()));
}

// Copies the stored sets, then drops the empty ones of enumerators on folders. With {docs: {e}}
// and no items, e is on docs and in neither other container, so it is registered with an empty
// set.
DeleteTombstoneManager::DeleteTombstoneManager(FileTreeManager& fileTreeManager,
                                               const FolderToEnumerators& folderToEnumerators,
                                               const EnumeratorToDeletedItems& enumeratorToDeletedItems)
    : fileTreeManager_(fileTreeManager), enumeratorToDeletedItems_(enumeratorToDeletedItems) {
  folderToEnumerators_.reserve(folderToEnumerators.size());
  // A stored folder without enumerators would break the rule that folder keys never map to
  // empty sets. Only enumerators with tombstone rows come back with items; one whose folder saw
  // no deletion before the restart is registered all the same, with nothing to report yet, and
  // like any enumerator on a folder it needs nothing stored for its empty set.
  for (const auto& [folder, ids] : folderToEnumerators) {
    for (const auto& id : ids) {
      enumeratorsOn(folder).insert(id);
      if (const auto deleted = enumeratorToDeletedItems_.find(id);
          deleted != enumeratorToDeletedItems_.end() && deleted->second.empty()) {
        enumeratorToDeletedItems_.erase(deleted);
      }
    }
  }
}

// Creates the entry when there is none, so callers must insert an id at once: with an entry left
// empty, getEnumeratorsForParentFolder would return an empty set instead of throwing.
DeleteTombstoneManager::FolderEnumerators& DeleteTombstoneManager::enumeratorsOn(InodeId folder) {
  return folderToEnumerators_[folder];
}

// `enumerators` must point at an entry, and is invalid afterwards if that entry lost its last id.
void DeleteTombstoneManager::takeOffFolder(const EnumeratorId& id,
                                           FolderEnumeratorsMap::iterator enumerators) {
  enumerators->second.erase(id);
  if (enumerators->second.empty()) {
    folderToEnumerators_.erase(enumerators);
  }
}

bool DeleteTombstoneManager::isOnFolder(const EnumeratorId& id, InodeId folder) const {
  const auto enumerators = folderToEnumerators_.find(folder);
  return enumerators != folderToEnumerators_.end() && enumerators->second.contains(id);
}

// `kept` tells no stored set (none) from a stored one; it is reset so that a reused struct carries
// nothing over.
bool DeleteTombstoneManager::forgetDeletedItems(const EnumeratorId& id,
                                                std::optional<std::unordered_set<InodeId>>& kept) {
  if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
    kept = std::move(deleted->second);
    enumeratorToDeletedItems_.erase(deleted);
  } else {
    kept.reset();
  }
  return withoutSet_.erase(id) != 0;
}

// Dropping ids on no folder changes no answer, since the checks ask for the place on the folder
// too. The limit starts at 64, so the 65th id triggers a pass; if 10 ids stay and 100 folders have
// enumerators, the next limit is max(64, 2 * 10 + 100) = 120.
void DeleteTombstoneManager::pruneWithoutSet() {
  if (withoutSet_.size() <= pruneWithoutSetAt_) {
    return;
  }
  std::unordered_set<EnumeratorId> onFolders;
  for (const auto& [folder, enumerators] : folderToEnumerators_) {
    enumerators.forEach([&](const EnumeratorId& id) {
      if (withoutSet_.count(id) != 0) {
        onFolders.insert(id);
      }
    });
  }
  withoutSet_.swap(onFolders);
  // Pruning reads every registration: it waits until as many unregistrations have come.
  pruneWithoutSetAt_ = std::max<std::size_t>(64, 2 * withoutSet_.size() + folderToEnumerators_.size());
}

bool DeleteTombstoneManager::isValidFolderId(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const FSNodePtr node = fileTreeManager_.getFileTree().maybeGetNode(inodeId);
  return node && node->isFolder();
}

bool DeleteTombstoneManager::registerEnumerator(const EnumeratorId& id, InodeId folder) {
  KIV_ASSERT_ENGINE_LOCKED();
  RegisterEnumeratorData previous;
  return registerEnumerator(id, folder, previous);
}

// The folder is checked first because enumeratorsOn would create an entry for it. With e on docs
// holding gone1, registering e on photos saves wasOnFolder = false and deletedItems = {gone1}, and
// e then has nothing to report on docs either.
bool DeleteTombstoneManager::registerEnumerator(const EnumeratorId& id, InodeId folder,
                                                RegisterEnumeratorData& previous) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isValidFolderId(folder)) {
    return false;
  }
  previous.wasOnFolder = !enumeratorsOn(folder).insert(id);
  // On the folder now, the enumerator has its empty set without anything stored.
  previous.wasWithoutSet = forgetDeletedItems(id, previous.deletedItems);
  return true;
}

// The place goes only if this registration added it; the set and the lost state are restored in
// both cases, since a repeated registration replaces them too.
void DeleteTombstoneManager::undoRegisterEnumerator(const EnumeratorId& id, InodeId folder,
                                                    const RegisterEnumeratorData& previous) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!previous.wasOnFolder) {
    if (const auto enumerators = folderToEnumerators_.find(folder);
        enumerators != folderToEnumerators_.end()) {
      takeOffFolder(id, enumerators);
    }
  }
  restoreDeletedItems(id, previous.deletedItems, previous.wasWithoutSet);
}

// Writes both containers in either case, so nothing stored since the change survives. The set is
// copied, which leaves the caller's record whole.
void DeleteTombstoneManager::restoreDeletedItems(const EnumeratorId& id,
                                                 const std::optional<std::unordered_set<InodeId>>& kept,
                                                 bool wasWithoutSet) {
  if (kept) {
    enumeratorToDeletedItems_.insert_or_assign(id, *kept);
  } else {
    enumeratorToDeletedItems_.erase(id);
  }
  if (wasWithoutSet) {
    withoutSet_.insert(id);
  } else {
    withoutSet_.erase(id);
  }
}

// The set goes even when `folder` has no enumerators, because it belongs to the enumerator and not
// to the pair.
std::optional<InodeId> DeleteTombstoneManager::handleUnregisterEnumerator(const EnumeratorId& id,
                                                                          InodeId folder) {
  KIV_ASSERT_ENGINE_LOCKED();
  enumeratorToDeletedItems_.erase(id);
  // Without a set from now on, even on the other folders it may be on.
  withoutSet_.insert(id);
  const auto enumerators = folderToEnumerators_.find(folder);
  std::optional<InodeId> removedFrom;
  if (enumerators != folderToEnumerators_.end()) {
    takeOffFolder(id, enumerators);
    removedFrom = folder;
  }
  // Comes after takeOffFolder, so that an id now on no folder can be dropped in this pass.
  pruneWithoutSet();
  return removedFrom;
}

// Copies the set and reads the place before handleUnregisterEnumerator removes them. `data` must
// come in new: deletedItems is left as it is when no set is stored.
void DeleteTombstoneManager::unregisterEnumerator(const EnumeratorId& id, InodeId folder,
                                                  UnregisterEnumeratorData& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
    data.deletedItems = deleted->second;
  }
  data.wasWithoutSet = withoutSet_.count(id) != 0;
  const bool wasOnFolder = isOnFolder(id, folder);
  const std::optional<InodeId> removedFrom = handleUnregisterEnumerator(id, folder);
  // The folder may hold other enumerators only; the undo must not put this one on it.
  data.folder = wasOnFolder ? removedFrom : std::nullopt;
}

// If e is on docs holding gone1 and was unregistered from photos, no folder was saved: e regains
// {gone1} and is not put on photos.
void DeleteTombstoneManager::undoUnregisterEnumerator(const EnumeratorId& id,
                                                      const UnregisterEnumeratorData& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (data.folder) {
    enumeratorsOn(*data.folder).insert(id);
  }
  restoreDeletedItems(id, data.deletedItems, data.wasWithoutSet);
}

void DeleteTombstoneManager::addDeletedItemForFolder(InodeId folder, InodeId deletedItem) {
  KIV_ASSERT_ENGINE_LOCKED();
  AddDeletedItemData added;
  addDeletedItemForFolder(folder, deletedItem, added);
}

// An enumerator that had lost its set gets a new one (setsCreated); one that lacked the item gains
// it (itemInserted); one that held it is not noted. With e holding gone1 and b nothing, adding
// gone1 notes b alone.
void DeleteTombstoneManager::addDeletedItemForFolder(InodeId folder, InodeId deletedItem,
                                                     AddDeletedItemData& added) {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    return;
  }
  enumerators->second.forEach([&](const EnumeratorId& id) {
    const bool hadNoSet = withoutSet_.erase(id) != 0;
    auto& deleted = enumeratorToDeletedItems_[id];
    const bool inserted = deleted.insert(deletedItem).second;
    // Tested before `inserted`, which is true for a new set as well: the undo has to drop that set
    // and mark the loss again, not just remove the item.
    if (hadNoSet) {
      added.setsCreated.push_back(id);
    } else if (inserted) {
      added.itemInserted.push_back(id);
    }
  });
}

// Later changes must be undone first: a set created by the addition is dropped whole, with
// whatever it holds by then.
void DeleteTombstoneManager::undoAddDeletedItemForFolder(InodeId deletedItem,
                                                         const AddDeletedItemData& added) {
  KIV_ASSERT_ENGINE_LOCKED();
  // A set created here goes again: an enumerator that had none must stay without one.
  for (const auto& id : added.setsCreated) {
    enumeratorToDeletedItems_.erase(id);
    withoutSet_.insert(id);
  }
  // A tombstone that was there before stays. The enumerators are still on the folder, where an
  // empty set needs nothing stored.
  for (const auto& id : added.itemInserted) {
    if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
      deleted->second.erase(deletedItem);
      if (deleted->second.empty()) {
        enumeratorToDeletedItems_.erase(deleted);
      }
    }
  }
}

// The place alone is not enough: after an unregistration from another folder the id is still on
// this one, but in withoutSet_.
bool DeleteTombstoneManager::isEnumeratorRegisteredForParentFolder(const EnumeratorId& id,
                                                                   InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return isOnFolder(id, folder) && withoutSet_.count(id) == 0;
}

// The pair stays registered, as a missing set reads as empty. On false `cleared` is untouched.
bool DeleteTombstoneManager::clearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                            std::unordered_set<InodeId>& cleared) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    return false;
  }
  if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
    cleared = std::move(deleted->second);
    enumeratorToDeletedItems_.erase(deleted);
  } else {
    cleared.clear();
  }
  return true;
}

// Replaces the set and does not merge. An unregistered pair is left alone, because storing a set
// for an id in withoutSet_ would break the rule that no id is in both.
void DeleteTombstoneManager::undoClearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                                const std::unordered_set<InodeId>& cleared) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    return;
  }
  if (cleared.empty()) {
    enumeratorToDeletedItems_.erase(id);
  } else {
    enumeratorToDeletedItems_.insert_or_assign(id, cleared);
  }
}

// Leaves the manager empty. An id in `folders` but missing from `enumerators` had lost its set: e
// on docs, after an unregistration from photos, gives {docs: {e}} and {}.
void DeleteTombstoneManager::resetEnumeratorMaps(FolderToEnumerators& folders,
                                                 EnumeratorToDeletedItems& enumerators) {
  KIV_ASSERT_ENGINE_LOCKED();
  folders.clear();
  enumerators = std::move(enumeratorToDeletedItems_);
  // The empty sets of the enumerators on folders are handed out as sets of their own.
  for (const auto& [folder, onFolder] : folderToEnumerators_) {
    auto& ids = folders[folder];
    onFolder.forEach([&](const EnumeratorId& id) {
      ids.insert(id);
      if (withoutSet_.count(id) == 0) {
        enumerators.try_emplace(id);
      }
    });
  }
  folderToEnumerators_.clear();
  // A map that was moved from has unspecified contents; clearing makes it empty for certain.
  enumeratorToDeletedItems_.clear();
  withoutSet_.clear();
}

// Replaces whatever the manager holds by now. A set missing from `enumerators` means a lost one
// here, where the constructor takes it for an empty one.
void DeleteTombstoneManager::undoResetEnumeratorMaps(const FolderToEnumerators& folders,
                                                     const EnumeratorToDeletedItems& enumerators) {
  KIV_ASSERT_ENGINE_LOCKED();
  folderToEnumerators_.clear();
  enumeratorToDeletedItems_ = enumerators;
  withoutSet_.clear();
  for (const auto& [folder, ids] : folders) {
    for (const auto& id : ids) {
      enumeratorsOn(folder).insert(id);
      const auto deleted = enumeratorToDeletedItems_.find(id);
      if (deleted == enumeratorToDeletedItems_.end()) {
        withoutSet_.insert(id);
      } else if (deleted->second.empty()) {
        enumeratorToDeletedItems_.erase(deleted);
      }
    }
  }
}

// Throws for an unregistered pair, so an empty result means that nothing is waiting to be
// reported.
const std::unordered_set<InodeId>& DeleteTombstoneManager::getDeletedItemsForEnumerator(
    const EnumeratorId& id, InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder << " enumerator: " << id;
    KIV_THROW(EnumeratorNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  // Static because the result is a reference and there may be no stored set to refer to.
  static const std::unordered_set<InodeId> kNothingDeleted;
  const auto deleted = enumeratorToDeletedItems_.find(id);
  return deleted == enumeratorToDeletedItems_.end() ? kNothingDeleted : deleted->second;
}

// Answers by place alone, so an enumerator that lost its set is listed too.
std::unordered_set<EnumeratorId> DeleteTombstoneManager::getEnumeratorsForParentFolder(InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder;
    KIV_THROW(FolderNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  std::unordered_set<EnumeratorId> ids;
  enumerators->second.forEach([&](const EnumeratorId& id) { ids.insert(id); });
  return ids;
}

}  // namespace kiv
