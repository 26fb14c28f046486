/*
 * Records the deletion through the manager on construction and keeps what that produced in added_,
 * which the destructor passes back to undo exactly this addition unless commit() ran.
 */
#include "tarnel/fpe/domain/deletetombstoneadddeleteditemforfoldertx.h"

namespace kiv {

DeleteTombstoneAddDeletedItemForFolderTx::DeleteTombstoneAddDeletedItemForFolderTx(
    DeleteTombstoneManager& manager, InodeId folder, InodeId deletedItem)
    : manager_(manager), deletedItem_(deletedItem) {
  manager_.addDeletedItemForFolder(folder, deletedItem_, added_);
}

DeleteTombstoneAddDeletedItemForFolderTx::~DeleteTombstoneAddDeletedItemForFolderTx() {
  if (!committed_) {
    manager_.undoAddDeletedItemForFolder(deletedItem_, added_);
  }
}

}  // namespace kiv
