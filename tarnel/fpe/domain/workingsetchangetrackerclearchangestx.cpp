/*
 * Clears tracker entries up to an anchor and keeps what was removed, so that the destructor can
 * hand it back when commit() was not called.
 */
#include "tarnel/fpe/domain/workingsetchangetrackerclearchangestx.h"

#include <utility>

namespace kiv {

WorkingSetChangeTrackerClearChangesTx::~WorkingSetChangeTrackerClearChangesTx() {
  if (!committed_ && !removed_.empty()) {
    tracker_.undoClearChangesUptoSyncAnchor(removed_);
  }
}

bool WorkingSetChangeTrackerClearChangesTx::clearChangesUptoSyncAnchor(
    std::uint64_t syncAnchor, std::vector<std::uint64_t>& removedAnchors) {
  WSChangesCleared removed = tracker_.clearChangesUptoSyncAnchor(syncAnchor);
  if (removed.empty()) {
    return false;
  }
  removedAnchors.reserve(removedAnchors.size() + removed.size());
  for (const auto& entry : removed) {
    removedAnchors.push_back(entry.first);
  }
  if (removed_.empty()) {
    removed_ = std::move(removed);
  } else {
    // A second clearing is appended, not assigned: assigning would lose the first one's entries
    // and the undo would miss them.
    removed_.insert(removed_.end(), removed.begin(), removed.end());
  }
  return true;
}

}  // namespace kiv
