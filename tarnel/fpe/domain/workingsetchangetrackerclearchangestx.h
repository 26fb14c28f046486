// Drops the working-set changes the system has seen, put back unless the unit of work that
// dropped them commits.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add; `tracker` must outlive it. Callers make one clearing
// per record; should a record make more, its undo puts back what every one of them dropped.
class WorkingSetChangeTrackerClearChangesTx : public Transaction {
 public:
  explicit WorkingSetChangeTrackerClearChangesTx(WorkingSetChangeTracker& tracker) : tracker_(tracker) {}
  ~WorkingSetChangeTrackerClearChangesTx() override;

  // Drops the entries up to `syncAnchor` (included) and appends their anchors, ascending, to
  // `removedAnchors`; returns whether anything was dropped.
  bool clearChangesUptoSyncAnchor(std::uint64_t syncAnchor, std::vector<std::uint64_t>& removedAnchors);
  void commit() override { committed_ = true; }

 private:
  WorkingSetChangeTracker& tracker_;
  WSChangesCleared removed_;
  bool committed_ = false;
};

}  // namespace kiv
