/*
 * Passes one change on to the tracker and keeps the returned delta as undo data: the destructor
 * hands it back unless commit() has emptied it or it holds no entries.
 */
#include "tarnel/fpe/domain/workingsetchangetrackeraddchangetx.h"

#include <utility>

namespace kiv {

WorkingSetChangeTrackerAddChangeTx::~WorkingSetChangeTrackerAddChangeTx() {
  if (delta_ && !delta_->empty()) {
    tracker_.undoChanges(*delta_);
  }
}

SyncAnchorToWSChangesAddDelta WorkingSetChangeTrackerAddChangeTx::addChange(InodeId inode, FSFolderPtr parent,
                                                                            bool includeAncestors) {
  if (delta_) {
    KIV_THROW(NotSupportedException());
  }
  delta_ = tracker_.addChange(inode, std::move(parent), includeAncestors);
  return *delta_;
}

}  // namespace kiv
