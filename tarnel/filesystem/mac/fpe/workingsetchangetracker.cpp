/*
 * Keeps a log of changed inodes in a deque sorted by sync anchor, with at most one entry per
 * anchor, so that lookups can be binary searches. New changes take their anchors from the shared
 * counters and normally land at the back, while clearing takes a prefix off the front. Adding and
 * clearing both return the entries they touched, and a caller whose own work fails hands these to
 * the matching undo method. The recording, querying, clearing and undoing methods expect the
 * engine lock to be held.
 */
#include "tarnel/filesystem/mac/fpe/workingsetchangetracker.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/maccountermaintainer.h"
#include "tarnel/util/checkablemutexlock.h"

namespace kiv {

WorkingSetChangeTracker::WorkingSetChangeTracker(std::shared_ptr<MacCounterMaintainer> counters,
                                                 SyncAnchorToWSChangesAddDelta changes)
    : counters_(std::move(counters)), changes_(changes.begin(), changes.end()) {}

// Finds the first entry with a greater anchor. With anchors 3, 5 and 8 in the log, 5 leads to the
// entry 8 and 4 leads to 5. An exact match is therefore the entry just before the result, which is
// where the callers look for it.
std::deque<WorkingSetChangeTracker::Entry>::iterator WorkingSetChangeTracker::after(std::uint64_t anchor) {
  return std::upper_bound(changes_.begin(), changes_.end(), anchor,
                          [](std::uint64_t value, const Entry& entry) { return value < entry.first; });
}

std::deque<WorkingSetChangeTracker::Entry>::const_iterator WorkingSetChangeTracker::after(
    std::uint64_t anchor) const {
  return std::upper_bound(changes_.begin(), changes_.end(), anchor,
                          [](std::uint64_t value, const Entry& entry) { return value < entry.first; });
}

// Both ends are tried before the search, since appending and prepending cover the usual cases
// without moving entries. `replace` matters for an anchor already in the log: true overwrites its
// inode, false keeps it.
void WorkingSetChangeTracker::place(const Entry& entry, bool replace) {
  if (changes_.empty() || changes_.back().first < entry.first) {
    changes_.push_back(entry);
    return;
  }
  if (entry.first < changes_.front().first) {
    changes_.push_front(entry);
    return;
  }
  auto at = after(entry.first);
  // The comparison with begin() must come first, as there is no entry before it to look at.
  if (at != changes_.begin() && std::prev(at)->first == entry.first) {
    if (replace) {
      std::prev(at)->second = entry.second;
    }
    return;
  }
  changes_.insert(at, entry);
}

// Gives the item and then each ancestor an anchor of its own, from the bottom up. If the counter
// hands out 7, 8 and 9 for a file two levels deep, the file gets 7, its folder 8 and the folder
// above 9. A null parent ends the walk.
SyncAnchorToWSChangesAddDelta WorkingSetChangeTracker::addChange(InodeId inode, FSFolderPtr parent,
                                                                 bool includeAncestors) {
  KIV_ASSERT_ENGINE_LOCKED();
  SyncAnchorToWSChangesAddDelta delta;
  addChangeToWS(inode, delta);
  if (includeAncestors) {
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
  place({anchor, inode}, true);
  delta.insert_or_assign(anchor, inode);
}

// Anchors that are no longer in the log are skipped. The counter is not turned back here, so an
// undone anchor leaves a gap, which the searches tolerate.
void WorkingSetChangeTracker::undoChanges(const SyncAnchorToWSChangesAddDelta& delta) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The newest first: a recording undone is usually the last one made.
  for (auto entry = delta.rbegin(); entry != delta.rend(); ++entry) {
    if (!changes_.empty() && changes_.back().first == entry->first) {
      changes_.pop_back();
      continue;
    }
    const auto at = after(entry->first);
    if (at != changes_.begin() && std::prev(at)->first == entry->first) {
      changes_.erase(std::prev(at));
    }
  }
}

std::uint64_t WorkingSetChangeTracker::getCurrentWorkingSetSyncAnchor() const {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!changes_.empty()) {
    const std::uint64_t anchor = changes_.back().first;
    KIV_LOG_DEBUG << "Working Set currSyncAnchor (with pending synced changes): " << anchor;
    return anchor;
  }
  // The counter holds the anchor to be handed out next, so the last one used is one less: 8 gives
  // 7. Zero is kept as zero, because the unsigned subtraction would wrap around.
  const std::uint64_t next = counters_->nextWorkingSetSyncAnchor;
  const std::uint64_t anchor = next > 0 ? next - 1 : 0;
  KIV_LOG_DEBUG << "Working Set currSyncAnchor (with NO pending synced changes): " << anchor;
  return anchor;
}

// `maxCount` limits the log entries walked, not the distinct inodes returned. With 4:A, 5:A and
// 6:B in the log, a call with 3 and a limit of 2 returns just A.
std::unordered_set<InodeId> WorkingSetChangeTracker::getChangesAfterSyncAnchor(
    std::uint64_t previousSyncAnchor, std::uint64_t maxCount) const {
  KIV_ASSERT_ENGINE_LOCKED();
  std::unordered_set<InodeId> changed;
  std::uint64_t walked = 0;
  for (auto entry = after(previousSyncAnchor); entry != changes_.end() && walked < maxCount;
       ++entry, ++walked) {
    changed.insert(entry->second);
  }
  if (changed.empty()) {
    const std::uint64_t current = getCurrentWorkingSetSyncAnchor();
    KIV_LOG_DEBUG << "Either invalid sync anchors or no changes stored between "
                  << "(previousSyncAnchor (excluding): " << previousSyncAnchor
                  << " and nextWorkingSetSyncAnchor (including): ]" << current;
  }
  return changed;
}

SyncAnchorToWSChangesAddDelta WorkingSetChangeTracker::clearChangesUptoSyncAnchor(std::uint64_t syncAnchor) {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto end = after(syncAnchor);
  // The copy has to be taken before the erase, which destroys these entries and invalidates `end`.
  SyncAnchorToWSChangesAddDelta removed(changes_.begin(), end);
  changes_.erase(changes_.begin(), end);
  if (removed.empty()) {
    KIV_LOG_DEBUG << "Either invalid sync anchors or nothing to delete up to previousSyncAnchor: "
                  << syncAnchor;
  }
  return removed;
}

void WorkingSetChangeTracker::undoClearChangesUptoSyncAnchor(const SyncAnchorToWSChangesAddDelta& removed) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The newest first, so that entries older than the whole log each go to its front.
  for (auto entry = removed.rbegin(); entry != removed.rend(); ++entry) {
    // An entry that has taken the same anchor since the clearing is kept.
    place(*entry, false);
  }
}

}  // namespace kiv
