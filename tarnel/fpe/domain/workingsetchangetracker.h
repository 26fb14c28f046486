// The working-set change log in memory: which item changed under each working-set sync anchor,
// with new anchors taken from the engine's shared counter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarnel/fpe/domain/syncanchorlog.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

struct MacCounterMaintainer;

// Entries by ascending anchor; also the type of the entries one recording added.
using SyncAnchorToWSChangesAddDelta = std::map<std::uint64_t, InodeId>;
// Entries by ascending anchor, as a clearing takes them out: the system acknowledges a whole log
// at once, and a tree node per entry would cost six times the memory while the clearing's unit
// of work keeps them for its undo.
using WSChangesCleared = std::vector<SyncAnchorLog::Entry>;

// No lock of its own: every caller holds the engine-wide mutex. Every anchor in the log is
// below the counter's next anchor, since anchors only come from the counter and the counter
// never goes back (an undone recording leaves a gap). Storing the counter is the caller's duty.
class WorkingSetChangeTracker {
 public:
  // `changes` is the log as loaded from the database at start-up.
  WorkingSetChangeTracker(std::shared_ptr<MacCounterMaintainer> counters,
                          SyncAnchorToWSChangesAddDelta changes);
  WorkingSetChangeTracker(const WorkingSetChangeTracker&) = delete;
  WorkingSetChangeTracker& operator=(const WorkingSetChangeTracker&) = delete;

  // Records a change of `inode` and, with `includeAncestors`, of `parent` and each folder above
  // it up to the root, each under its own later anchor; returns the entries added.
  SyncAnchorToWSChangesAddDelta addChange(InodeId inode, FSFolderPtr parent, bool includeAncestors);
  // Records one change under the next anchor and adds the entry to `delta`.
  void addChangeToWS(InodeId inode, SyncAnchorToWSChangesAddDelta& delta);
  // Removes the entries of a recording; the counter stays where it is.
  void undoChanges(const SyncAnchorToWSChangesAddDelta& delta);

  // The newest anchor in the log, or the last one handed out when the log is empty (0 when
  // none was ever handed out).
  std::uint64_t getCurrentWorkingSetSyncAnchor() const;
  // The items of at most `maxCount` entries after `previousSyncAnchor` (excluded), oldest
  // first; an item changed several times uses several entries but appears once.
  std::unordered_set<InodeId> getChangesAfterSyncAnchor(std::uint64_t previousSyncAnchor,
                                                        std::uint64_t maxCount) const;
  // Drops the entries up to `syncAnchor` (included) and returns them.
  WSChangesCleared clearChangesUptoSyncAnchor(std::uint64_t syncAnchor);
  // Puts dropped entries back (in any order of anchors); an anchor present again keeps its
  // current item.
  void undoClearChangesUptoSyncAnchor(const WSChangesCleared& removed);

 private:
  std::shared_ptr<MacCounterMaintainer> counters_;
  // By ascending anchor. A log that the system has not read for a long time holds an entry per
  // change and per folder above it, and a tree node per entry would cost six times the memory.
  SyncAnchorLog changes_;
};

}  // namespace kiv
