#include "tarnel/filesystem/mac/fpe/deletetombstonemanager.h"

#include <sstream>

#include "tarnel/filesystem/filetree/filetree.h"
#include "tarnel/filesystem/filetree/filetreemanager.h"
#include "tarnel/filesystem/filetree/fsnode/macfsnode.h"

namespace kiv {

DeleteTombstoneManager::DeleteTombstoneManager(FileTreeManager& fileTreeManager,
                                               const FolderToEnumerators& folderToEnumerators,
                                               const EnumeratorToDeletedItems& enumeratorToDeletedItems)
    : fileTreeManager_(fileTreeManager),
      folderToEnumerators_(folderToEnumerators),
      enumeratorToDeletedItems_(enumeratorToDeletedItems) {
  // A stored folder without enumerators would break the rule that folder keys never map to
  // empty sets.
  std::erase_if(folderToEnumerators_, [](const auto& entry) { return entry.second.empty(); });
}

bool DeleteTombstoneManager::isValidFolderId(InodeId inodeId) const {
  const FSNodePtr node = fileTreeManager_.getFileTree().maybeGetNode(inodeId);
  return node && node->isFolder();
}

bool DeleteTombstoneManager::registerEnumerator(const EnumeratorId& id, InodeId folder) {
  if (!isValidFolderId(folder)) {
    return false;
  }
  folderToEnumerators_[folder].insert(id);
  enumeratorToDeletedItems_[id].clear();
  return true;
}

void DeleteTombstoneManager::undoRegisterEnumerator(const EnumeratorId& id, InodeId folder) {
  handleUnregisterEnumerator(id, folder);
}

std::optional<InodeId> DeleteTombstoneManager::handleUnregisterEnumerator(const EnumeratorId& id,
                                                                          InodeId folder) {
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
  if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
    data.deletedItems = deleted->second;
  }
  data.folder = handleUnregisterEnumerator(id, folder);
}

void DeleteTombstoneManager::undoUnregisterEnumerator(
    const EnumeratorId& id, const std::optional<InodeId>& folder,
    const std::optional<std::unordered_set<InodeId>>& deletedItems) {
  if (folder) {
    folderToEnumerators_[*folder].insert(id);
  }
  if (deletedItems) {
    enumeratorToDeletedItems_[id] = *deletedItems;
  }
}

void DeleteTombstoneManager::addDeletedItemForFolder(InodeId folder, InodeId deletedItem) {
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    return;
  }
  for (const auto& id : enumerators->second) {
    enumeratorToDeletedItems_[id].insert(deletedItem);
  }
}

void DeleteTombstoneManager::undoAddDeletedItemForFolder(InodeId folder, InodeId deletedItem) {
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    return;
  }
  for (const auto& id : enumerators->second) {
    if (const auto deleted = enumeratorToDeletedItems_.find(id); deleted != enumeratorToDeletedItems_.end()) {
      deleted->second.erase(deletedItem);
    }
  }
}

bool DeleteTombstoneManager::isEnumeratorRegisteredForParentFolder(const EnumeratorId& id,
                                                                   InodeId folder) const {
  const auto enumerators = folderToEnumerators_.find(folder);
  return enumerators != folderToEnumerators_.end() && enumerators->second.count(id) != 0 &&
         enumeratorToDeletedItems_.count(id) != 0;
}

bool DeleteTombstoneManager::clearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                            std::unordered_set<InodeId>& cleared) {
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    return false;
  }
  auto& deleted = enumeratorToDeletedItems_.at(id);
  cleared = deleted;
  deleted.clear();
  return true;
}

void DeleteTombstoneManager::undoClearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                                                const std::unordered_set<InodeId>& cleared) {
  if (isEnumeratorRegisteredForParentFolder(id, folder)) {
    enumeratorToDeletedItems_.at(id) = cleared;
  }
}

void DeleteTombstoneManager::resetEnumeratorMaps(FolderToEnumerators& folders,
                                                 EnumeratorToDeletedItems& enumerators) {
  folders = folderToEnumerators_;
  enumerators = enumeratorToDeletedItems_;
  folderToEnumerators_.clear();
  enumeratorToDeletedItems_.clear();
}

void DeleteTombstoneManager::undoResetEnumeratorMaps(const FolderToEnumerators& folders,
                                                     const EnumeratorToDeletedItems& enumerators) {
  folderToEnumerators_ = folders;
  enumeratorToDeletedItems_ = enumerators;
}

const std::unordered_set<InodeId>& DeleteTombstoneManager::getDeletedItemsForEnumerator(
    const EnumeratorId& id, InodeId folder) const {
  if (!isEnumeratorRegisteredForParentFolder(id, folder)) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder << " enumerator: " << id;
    KIV_THROW(EnumeratorNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  return enumeratorToDeletedItems_.at(id);
}

const std::unordered_set<EnumeratorId>& DeleteTombstoneManager::getEnumeratorsForParentFolder(
    InodeId folder) const {
  const auto enumerators = folderToEnumerators_.find(folder);
  if (enumerators == folderToEnumerators_.end()) {
    std::ostringstream message;
    message << "for parent folder InodeId: " << folder;
    KIV_THROW(FolderNotRegisteredException() << exceptionExceptionMessage(message.str()));
  }
  return enumerators->second;
}

}  // namespace kiv
