/*
 * Gathers what each clearing takes out of the tracker and puts it all back on destruction unless
 * `committed_` is set.
 */
#include "tarnel/filesystem/mac/fpe/workingsetchangetrackerclearchangestx.h"

namespace kiv {

WorkingSetChangeTrackerClearChangesTx::~WorkingSetChangeTrackerClearChangesTx() {
  if (!committed_ && !removed_.empty()) {
    tracker_.undoClearChangesUptoSyncAnchor(removed_);
  }
}

bool WorkingSetChangeTrackerClearChangesTx::clearChangesUptoSyncAnchor(
    std::uint64_t syncAnchor, std::vector<std::uint64_t>& removedAnchors) {
  const SyncAnchorToWSChangesAddDelta removed = tracker_.clearChangesUptoSyncAnchor(syncAnchor);
  for (const auto& entry : removed) {
    removedAnchors.push_back(entry.first);
  }
  // Results of several calls add up here, so one undo restores them together.
  removed_.insert(removed.begin(), removed.end());
  return !removed.empty();
}

}  // namespace kiv
