// Registers an enumerator on a folder in the delete-tombstone manager, undone unless its unit of
// work commits.
#pragma once

#include <vector>

#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `manager` must outlive it.
class DeleteTombstoneManagerRegisterEnumeratorTx : public Transaction {
 public:
  explicit DeleteTombstoneManagerRegisterEnumeratorTx(DeleteTombstoneManager& manager) : manager_(manager) {}
  ~DeleteTombstoneManagerRegisterEnumeratorTx() override;

  // The manager's result: false when `folder` is not a folder of the tree (nothing to undo then).
  // May be called more than once; the undo takes the registrations back newest first.
  bool registerEnumerator(const EnumeratorId& id, InodeId folder);
  void commit() override { committed_ = true; }

 private:
  struct Registration {
    EnumeratorId id;
    InodeId folder;
    RegisterEnumeratorData previous;
  };

  DeleteTombstoneManager& manager_;
  std::vector<Registration> registrations_;
  bool committed_ = false;
};

}  // namespace kiv
