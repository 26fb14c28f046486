/*
 * Records a deleted item for a folder's enumerators during construction, so the change is visible
 * before the commit. The destructor calls the manager's undo unless committed_ is set.
 */
#include "tarnel/filesystem/mac/fpe/deletetombstoneadddeleteditemforfoldertx.h"

namespace kiv {

DeleteTombstoneAddDeletedItemForFolderTx::DeleteTombstoneAddDeletedItemForFolderTx(
    DeleteTombstoneManager& manager, InodeId folder, InodeId deletedItem)
    : manager_(manager), folder_(folder), deletedItem_(deletedItem) {
  manager_.addDeletedItemForFolder(folder_, deletedItem_);
}

DeleteTombstoneAddDeletedItemForFolderTx::~DeleteTombstoneAddDeletedItemForFolderTx() {
  if (!committed_) {
    manager_.undoAddDeletedItemForFolder(folder_, deletedItem_);
  }
}

}  // namespace kiv
