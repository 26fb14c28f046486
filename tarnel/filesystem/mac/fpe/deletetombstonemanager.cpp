/*
 * Remembers for each enumerator which items were deleted from the folder it lists. One map leads
 * from a folder to its enumerators, the other from an enumerator to its deleted items; a deletion
 * finds the enumerators in the first and adds the item to their sets in the second. Changes hand
 * out what they replaced, and the matching undo methods write it back, so undos belong in the
 * reverse order of the changes. Callers hold the engine lock throughout.
 */
#include "tarnel/filesystem/mac/fpe/deletetombstonemanager.h"

#include <sstream>

#include "tarnel/filesystem/filetree/filetree.h"
#include "tarnel/filesystem/filetree/fsnode/macfsnode.h"
#include "tarnel/filesystem/filetree/manager/filetreemanager.h"
#include "tarnel/util/checkablemutexlock.h"

namespace kiv {

// Works on copies of the stored maps. Empty folder entries go first, so the loops below see only
// folders that have enumerators. An id stored with tombstones but on no folder stays in the second
// map, yet does not count as registered.
DeleteTombstoneManager::DeleteTombstoneManager(FileTreeManager& fileTreeManager,
                                               const FolderToEnumerators& folderToEnumerators,
                                               const EnumeratorToDeletedItems& enumeratorToDeletedItems)
    : fileTreeManager_(fileTreeManager),
      folderToEnumerators_(folderToEnumerators),
      enumeratorToDeletedItems_(enumeratorToDeletedItems) {
  // A stored folder without enumerators would break the rule that folder keys never map to
  // empty sets.
  std::erase_if(folderToEnumerators_, [](const auto& entry) { return entry.second.empty(); });
  // The sets read back hold a folder's one or few enumerators in as many buckets as they need.
  for (auto& entry : folderToEnumerators_) {
    entry.second.rehash(0);
  }
  // Only enumerators with tombstone rows come back with a set; one whose folder saw no deletion
  // before the restart is registered all the same, with nothing to report yet.
  for (const auto& entry : folderToEnumerators_) {
    for (const auto& id : entry.second) {
      // A set that was read back is kept; try_emplace adds an empty one only where the id has
      // none.
      enumeratorToDeletedItems_.try_emplace(id);
    }
  }
}

// Creates the folder's entry on demand, so the caller must insert an id right away; an entry left
// empty would break the rule that the constructor restores.
std::unordered_set<EnumeratorId>& DeleteTombstoneManager::enumeratorsOn(InodeId folder) {
  const auto [entry, created] = folderToEnumerators_.try_emplace(folder);
  if (created) {
    // Nearly every folder has one enumerator; a set's first insertion would otherwise make
    // thirteen buckets, a hundred bytes for each folder the extension lists.
    entry->second.reserve(1);
  }
  return entry->second;
}

bool DeleteTombstoneManager::isValidFolderId(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  // The tree is asked each time, so a folder that has left it is no longer valid, even if
  // enumerators are still registered on it.
  const FSNodePtr node = fileTreeManager_.getFileTree().maybeGetNode(inodeId);
  return node && node->isFolder();
}

bool DeleteTombstoneManager::registerEnumerator(const EnumeratorId& id, InodeId folder) {
  KIV_ASSERT_ENGINE_LOCKED();
  RegisterEnumeratorData previous;
  return registerEnumerator(id, folder, previous);
}

// The folder is checked before anything changes, so a false return leaves the maps and `previous`
// untouched. Registering an id again is allowed and starts it afresh: with {5, 8} pending,
// `previous` receives {5, 8} and the enumerator continues with an empty set.
bool DeleteTombstoneManager::registerEnumerator(const EnumeratorId& id, InodeId folder,
                                                RegisterEnumeratorData& previous) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isValidFolderId(folder)) {
    return false;
  }
  previous.wasOnFolder = !enumeratorsOn(folder).insert(id).second;
  const auto [deleted, created] = enumeratorToDeletedItems_.try_emplace(id);
  if (created) {
    // No set and an empty set are different states: the undo erases the id's entry for the first
    // and restores an empty set for the second.
    previous.deletedItems.reset();
  } else {
    previous.deletedItems = std::move(deleted->second);
    // A moved-from set has unspecified contents, so it is emptied explicitly.
    deleted->second.clear();
  }
  return true;
}

void DeleteTombstoneManager::undoRegisterEnumerator(const EnumeratorId& id, InodeId folder,
                                                    const RegisterEnumeratorData& previous) {
  KIV_ASSERT_ENGINE_LOCKED();
  // An enumerator that was on the folder before the registration stays there; only a newly added
  // one is taken off.
  if (!previous.wasOnFolder) {
    if (const auto enumerators = folderToEnumerators_.find(folder);
        enumerators != folderToEnumerators_.end()) {
      enumerators->second.erase(id);
      if (enumerators->second.empty()) {
        folderToEnumerators_.erase(enumerators);
      }
    }
  }
  if (previous.deletedItems) {
    enumeratorToDeletedItems_[id] = *previous.deletedItems;
  } else {
    enumeratorToDeletedItems_.erase(id);
  }
}

// Drops the tombstones even when the folder has no entry. A returned folder means only that the
// folder had an entry, not that this enumerator was on it.
std::optional<InodeId> DeleteTombstoneManager::handleUnregisterEnumerator(const EnumeratorId& id,
                                                                          InodeId folder) {
  KIV_ASSERT_ENGINE_LOCKED();
  enumeratorToDeletedItems_.erase(id);
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    return std::nullopt;
  }
  enumerators->second.erase(id);
  if (enumerators->second.empty()) {
    folderToEnumerators_.erase(enumerators);
  }
  return folder;
}

void DeleteTombstoneManager::unregisterEnumerator(const EnumeratorId& id, InodeId folder,
                                                  UnregisterEnumeratorData& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
    // Copied now because the removal below erases the set.
    data.deletedItems = deleted->second;
  }
  const auto enumerators = folderToEnumerators_.find(folder);
  // Has to be worked out before the removal: afterwards the id is gone and, if it was the only
  // one, the folder's entry as well.
  const bool wasOnFolder = enumerators != folderToEnumerators_.end() && enumerators->second.count(id) != 0;
  const std::optional<InodeId> removedFrom = handleUnregisterEnumerator(id, folder);
  // The folder may hold other enumerators only; the undo must not put this one on it.
  data.folder = wasOnFolder ? removedFrom : std::nullopt;
}

void DeleteTombstoneManager::undoUnregisterEnumerator(
    const EnumeratorId& id, const std::optional<InodeId>& folder,
    const std::optional<std::unordered_set<InodeId>>& deletedItems) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Restores only what was recorded. Without a folder the id is put on none, and without a set it
  // gets none.
  if (folder) {
    enumeratorsOn(*folder).insert(id);
  }
  if (deletedItems) {
    enumeratorToDeletedItems_[id] = *deletedItems;
  }
}

void DeleteTombstoneManager::addDeletedItemForFolder(InodeId folder, InodeId deletedItem) {
  KIV_ASSERT_ENGINE_LOCKED();
  AddDeletedItemData added;
  addDeletedItemForFolder(folder, deletedItem, added);
}

// A folder without enumerators records nothing. Otherwise an id goes into at most one list. Take
// item 7 and three enumerators holding {7}, {3} and no set: the first is in neither list because
// the item was already there, the second goes into itemInserted, the third into setsCreated.
void DeleteTombstoneManager::addDeletedItemForFolder(InodeId folder, InodeId deletedItem,
                                                     AddDeletedItemData& added) {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    return;
  }
  for (const auto& id : enumerators->second) {
    auto [deleted, created] = enumeratorToDeletedItems_.try_emplace(id);
    const bool inserted = deleted->second.insert(deletedItem).second;
    if (created) {
      added.setsCreated.push_back(id);
    } else if (inserted) {
      added.itemInserted.push_back(id);
    }
  }
}

void DeleteTombstoneManager::undoAddDeletedItemForFolder(InodeId deletedItem,
                                                         const AddDeletedItemData& added) {
  KIV_ASSERT_ENGINE_LOCKED();
  // A set created here goes again: an enumerator that had none must stay without one.
  for (const auto& id : added.setsCreated) {
    enumeratorToDeletedItems_.erase(id);
  }
  // A tombstone that was there before stays.
  for (const auto& id : added.itemInserted) {
    if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
      deleted->second.erase(deletedItem);
    }
  }
}

// Asks for the id in both maps. The second check is what allows callers to use at() on the
// tombstones afterwards without an exception.
bool DeleteTombstoneManager::isEnumeratorRegisteredForParentFolder(const EnumeratorId& id,
                                                                   InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto enumerators = folderToEnumerators_.find(folder);
  return enumerators != folderToEnumerators_.end() && enumerators->second.count(id) != 0 &&
         enumeratorToDeletedItems_.count(id) != 0;
}

bool DeleteTombstoneManager::clearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                            std::unordered_set<InodeId>& cleared) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    return false;
  }
  auto& deleted = enumeratorToDeletedItems_.at(id);
  // A copy goes to the caller while the emptied set stays in the map, because an enumerator
  // without a set would no longer count as registered.
  cleared = deleted;
  deleted.clear();
  return true;
}

void DeleteTombstoneManager::undoClearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                                const std::unordered_set<InodeId>& cleared) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (isEnumeratorRegisteredForParentFolder(id, folder)) {
    // Replaces the whole set, so tombstones added after the clearing have to be undone before
    // this. An enumerator that has been unregistered meanwhile is left alone.
    enumeratorToDeletedItems_.at(id) = cleared;
  }
}

void DeleteTombstoneManager::resetEnumeratorMaps(FolderToEnumerators& folders,
                                                 EnumeratorToDeletedItems& enumerators) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Both maps are copied out before either is emptied, and the undo needs the two copies together,
  // since an enumerator counts as registered only when it is in both.
  folders = folderToEnumerators_;
  enumerators = enumeratorToDeletedItems_;
  folderToEnumerators_.clear();
  enumeratorToDeletedItems_.clear();
}

void DeleteTombstoneManager::undoResetEnumeratorMaps(const FolderToEnumerators& folders,
                                                     const EnumeratorToDeletedItems& enumerators) {
  KIV_ASSERT_ENGINE_LOCKED();
  folderToEnumerators_ = folders;
  enumeratorToDeletedItems_ = enumerators;
}

// The result refers to the live set: later deletions show up in it, and unregistering the
// enumerator ends its life. An id that is registered on another folder only also throws.
const std::unordered_set<InodeId>& DeleteTombstoneManager::getDeletedItemsForEnumerator(
    const EnumeratorId& id, InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder << " enumerator: " << id;
    KIV_THROW(EnumeratorNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  return enumeratorToDeletedItems_.at(id);
}

// Since emptied folders lose their entry, a returned set holds at least one id. The reference is
// valid only until the folder's last enumerator leaves.
const std::unordered_set<EnumeratorId>& DeleteTombstoneManager::getEnumeratorsForParentFolder(
    InodeId folder) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder;
    KIV_THROW(FolderNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  return enumerators->second;
}

}  // namespace kiv
