// Records a deleted item for every enumerator of its folder, taken back unless the unit of work of
// the deletion commits.
#pragma once

#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneAddDeletedItemForFolderTx : public Transaction {
 public:
  DeleteTombstoneAddDeletedItemForFolderTx(DeleteTombstoneManager& manager, InodeId folder,
                                           InodeId deletedItem);
  ~DeleteTombstoneAddDeletedItemForFolderTx() override;

  void commit() override { committed_ = true; }

 private:
  DeleteTombstoneManager& manager_;
  InodeId deletedItem_;
  AddDeletedItemData added_;
  bool committed_ = false;
};

}  // namespace kiv
