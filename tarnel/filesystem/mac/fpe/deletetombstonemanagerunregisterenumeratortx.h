// Unregisters an enumerator from the delete-tombstone manager, putting it back with its tombstones
// unless its unit of work commits.
#pragma once

#include "tarnel/filesystem/mac/fpe/deletetombstonemanager.h"
#include "tarnel/util/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneManagerUnregisterEnumeratorTx : public Transaction {
 public:
  explicit DeleteTombstoneManagerUnregisterEnumeratorTx(DeleteTombstoneManager& manager)
      : manager_(manager) {}
  ~DeleteTombstoneManagerUnregisterEnumeratorTx() override;

  void unregisterEnumerator(const EnumeratorId& id, InodeId folder);
  void commit() override { committed_ = true; }

 private:
  DeleteTombstoneManager& manager_;
  EnumeratorId id_;
  UnregisterEnumeratorData data_;
  bool ran_ = false;
  bool committed_ = false;
};

}  // namespace kiv
