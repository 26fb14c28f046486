// Unregisters an enumerator from the delete-tombstone manager, putting it back with its tombstones
// unless its unit of work commits.
#pragma once

#include <utility>
#include <vector>

#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneManagerUnregisterEnumeratorTx : public Transaction {
 public:
  explicit DeleteTombstoneManagerUnregisterEnumeratorTx(DeleteTombstoneManager& manager)
      : manager_(manager) {}
  ~DeleteTombstoneManagerUnregisterEnumeratorTx() override;

  // May be called more than once; the undo puts the enumerators back newest first.
  void unregisterEnumerator(const EnumeratorId& id, InodeId folder);
  void commit() override { committed_ = true; }

 private:
  DeleteTombstoneManager& manager_;
  std::vector<std::pair<EnumeratorId, UnregisterEnumeratorData>> removed_;
  bool committed_ = false;
};

}  // namespace kiv
