// A thread-safe queue of items waiting for work, with their attempt counts, beside the set of
// items being tracked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "shared/threads/mutex.h"
#include "tarnel/model/filetree/syncediteminfo.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// The queue and the tracked set are deliberately not kept in step: an item leaves the queue
// when it is taken for work and leaves the set only at stopTracking, so an item being worked
// on is tracked but not queued, and a stopped item may still be queued. Every operation takes
// the tracker's own mutex; producers and consumers may be on any thread.
class ItemTracker {
 public:
  ItemTracker() = default;
  ItemTracker(const ItemTracker&) = delete;
  ItemTracker& operator=(const ItemTracker&) = delete;

  // Queues the item with no attempts, unless it is tracked already (queued or being worked on).
  void startTracking(InodeId inodeId);
  // Queues the item again at the back, one attempt more.
  void incrementAttemptCount(const SyncedItemInfo& item);
  // Takes the front of the queue; the item stays tracked.
  std::optional<SyncedItemInfo> getNextItem();
  // Whether the queue is empty.
  bool empty() const;
  // Whether the item is tracked.
  bool contains(const InodeId& inodeId) const;
  // Forgets the item; entries of it already queued stay queued.
  void stopTracking(const InodeId& inodeId);

 private:
  mutable Mutex lock_;
  std::deque<SyncedItemInfo> queue_ KIV_GUARDED_BY(lock_);
  std::unordered_set<InodeId> tracked_ KIV_GUARDED_BY(lock_);
};

}  // namespace kiv
