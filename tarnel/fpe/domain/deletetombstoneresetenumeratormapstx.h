// Forgets every enumerator and tombstone when the extension's instance changes, restoring them
// unless the unit of work commits.
#pragma once

#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneResetEnumeratorMapsTx : public Transaction {
 public:
  explicit DeleteTombstoneResetEnumeratorMapsTx(DeleteTombstoneManager& manager);
  ~DeleteTombstoneResetEnumeratorMapsTx() override;

  void commit() override { committed_ = true; }

 private:
  DeleteTombstoneManager& manager_;
  FolderToEnumerators folders_;
  EnumeratorToDeletedItems enumerators_;
  bool committed_ = false;
};

}  // namespace kiv
