// Records one working-set change (an item, optionally with its ancestors), taken back unless
// the unit of work that made it commits.
#pragma once

#include <optional>

#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// A second change was asked of a record that holds one already.
KIV_DECLARE_EXCEPTION(NotSupportedException, BaseException);

// Made through TransactionsOnThread::add; `tracker` must outlive it. The undo removes the
// entries but leaves the counter ahead, so later anchors skip the undone ones.
class WorkingSetChangeTrackerAddChangeTx : public Transaction {
 public:
  explicit WorkingSetChangeTrackerAddChangeTx(WorkingSetChangeTracker& tracker) : tracker_(tracker) {}
  ~WorkingSetChangeTrackerAddChangeTx() override;

  // As WorkingSetChangeTracker::addChange; one record records one change
  // (NotSupportedException on a second call, which changes nothing).
  SyncAnchorToWSChangesAddDelta addChange(InodeId inode, FSFolderPtr parent, bool includeAncestors);
  void commit() override { delta_.reset(); }

 private:
  WorkingSetChangeTracker& tracker_;
  std::optional<SyncAnchorToWSChangesAddDelta> delta_;
};

}  // namespace kiv
