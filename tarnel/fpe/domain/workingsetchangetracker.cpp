/*
 * Records changed inodes under rising anchors, answers which items changed after a given anchor,
 * and drops entries up to one. Recording and clearing both return the entries they touched, and
 * the caller passes these to the matching undo method to reverse the step. The methods assert that
 * the engine mutex is held, because the log and the shared counter have to change together.
 */
#include "tarnel/fpe/domain/workingsetchangetracker.h"

#include <utility>

#include "shared/logging/log.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {

WorkingSetChangeTracker::WorkingSetChangeTracker(std::shared_ptr<MacCounterMaintainer> counters,
                                                 SyncAnchorToWSChangesAddDelta changes)
    : counters_(std::move(counters)) {
  // The map iterates by ascending anchor, so each entry is appended at the back. The counter is
  // not touched here and must be loaded separately.
  for (const auto& entry : changes) {
    changes_.place(entry, true);
  }
}

SyncAnchorToWSChangesAddDelta WorkingSetChangeTracker::addChange(InodeId inode, FSFolderPtr parent,
                                                                 bool includeAncestors) {
  KIV_ASSERT_ENGINE_LOCKED();
  SyncAnchorToWSChangesAddDelta delta;
  addChangeToWS(inode, delta);
  if (includeAncestors) {
    // A null parent ends the walk at once, so only the item itself is recorded. For a file in
    // Docs/Drafts with next anchor 2, the file gets 2, Drafts 3, Docs 4 and the root 5.
    for (FSFolderPtr folder = std::move(parent); folder; folder = folder->getParent()) {
      addChangeToWS(folder->getInodeId(), delta);
    }
  }
  return delta;
}

void WorkingSetChangeTracker::addChangeToWS(InodeId inode, SyncAnchorToWSChangesAddDelta& delta) {
  KIV_ASSERT_ENGINE_LOCKED();
  const std::uint64_t anchor = counters_->takeNextWorkingSetSyncAnchor();
  KIV_LOG_DEBUG << "Adding InodeId: " << inode << " at syncAnchor: " << anchor;
  changes_.place({anchor, inode}, true);
  delta.insert_or_assign(anchor, inode);
}

void WorkingSetChangeTracker::undoChanges(const SyncAnchorToWSChangesAddDelta& delta) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The newest first: a recording undone is usually the last one made.
  for (auto entry = delta.rbegin(); entry != delta.rend(); ++entry) {
    // Undoing anchors 2 to 5 behind an entry 1 pops the back four times; in ascending order, 2, 3
    // and 4 would each rebuild the log. Anchors no longer present are ignored.
    changes_.erase(entry->first);
  }
}

std::uint64_t WorkingSetChangeTracker::getCurrentWorkingSetSyncAnchor() const {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!changes_.empty()) {
    const std::uint64_t anchor = changes_.back().first;
    KIV_LOG_DEBUG << "Working Set currSyncAnchor (with pending synced changes): " << anchor;
    return anchor;
  }
  const std::uint64_t next = counters_->nextWorkingSetSyncAnchor;
  // The counter holds the next anchor, so 6 means that 5 was the last. The test for zero prevents
  // the unsigned value from wrapping to its maximum.
  const std::uint64_t anchor = next > 0 ? next - 1 : 0;
  KIV_LOG_DEBUG << "Working Set currSyncAnchor (with NO pending synced changes): " << anchor;
  return anchor;
}

std::unordered_set<InodeId> WorkingSetChangeTracker::getChangesAfterSyncAnchor(
    std::uint64_t previousSyncAnchor, std::uint64_t maxCount) const {
  KIV_ASSERT_ENGINE_LOCKED();
  std::unordered_set<InodeId> changed;
  std::uint64_t walked = 0;
  // The limit counts entries, not distinct items: anchors 6, 7, 8 for items 60, 70, 60 use up a
  // maxCount of 3 but return two items.
  for (std::size_t at = changes_.after(previousSyncAnchor); at < changes_.size() && walked < maxCount;
       ++at, ++walked) {
    changed.insert(changes_.itemAt(at));
  }
  if (changed.empty()) {
    const std::uint64_t current = getCurrentWorkingSetSyncAnchor();
    KIV_LOG_DEBUG << "Either invalid sync anchors or no changes stored between "
                  << "(previousSyncAnchor (excluding): " << previousSyncAnchor
                  << " and nextWorkingSetSyncAnchor (including): ]" << current;
  }
  return changed;
}

WSChangesCleared WorkingSetChangeTracker::clearChangesUptoSyncAnchor(std::uint64_t syncAnchor) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The position after syncAnchor is also the number of entries up to it: with anchors 4, 6, 7 and
  // syncAnchor 6 it is 2.
  const std::size_t count = changes_.after(syncAnchor);
  WSChangesCleared removed;
  removed.reserve(count);
  changes_.popFront(count, [&](const SyncAnchorLog::Entry& entry) { removed.push_back(entry); });
  if (removed.empty()) {
    KIV_LOG_DEBUG << "Either invalid sync anchors or nothing to delete up to previousSyncAnchor: "
                  << syncAnchor;
  }
  return removed;
}

void WorkingSetChangeTracker::undoClearChangesUptoSyncAnchor(const WSChangesCleared& removed) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The newest first, so that entries of ascending clearings older than the whole log each go
  // to its front.
  for (auto entry = removed.rbegin(); entry != removed.rend(); ++entry) {
    // Putting 1, 2, 3 back before 4 adds 3, 2, 1 at the front. Starting with 1 would put 2 and 3
    // in the middle, with a rebuild for each.
    changes_.place(*entry, false);
  }
}

}  // namespace kiv
