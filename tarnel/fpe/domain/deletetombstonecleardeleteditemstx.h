// Empties an enumerator's tombstones once a change enumeration has reported them all, putting them
// back unless the unit of work commits.
#pragma once

#include <unordered_set>
#include <vector>

#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneClearDeletedItemsTx : public Transaction {
 public:
  explicit DeleteTombstoneClearDeletedItemsTx(DeleteTombstoneManager& manager) : manager_(manager) {}
  ~DeleteTombstoneClearDeletedItemsTx() override;

  // The manager's result: false when the pair is not registered (nothing to undo then). May be
  // called more than once; the undo refills the sets newest first.
  bool clearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder);
  void commit() override { committed_ = true; }

 private:
  struct Clearing {
    EnumeratorId id;
    InodeId folder;
    std::unordered_set<InodeId> cleared;
  };

  DeleteTombstoneManager& manager_;
  std::vector<Clearing> clearings_;
  bool committed_ = false;
};

}  // namespace kiv
