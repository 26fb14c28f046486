/*
 * Keeps the work queue and the tracked set under one mutex; the set decides whether startTracking
 * queues an item, while retries go straight to the queue.
 */
#include "tarnel/fpe/domain/itemtracker.h"

namespace kiv {

void ItemTracker::startTracking(InodeId inodeId) {
  MutexLock guard(lock_);
  // The insert reports false for an inode already in the set, which keeps a second entry out of
  // the queue.
  if (tracked_.insert(inodeId).second) {
    queue_.emplace_back(inodeId, 0);
  }
}

void ItemTracker::incrementAttemptCount(const SyncedItemInfo& item) {
  MutexLock guard(lock_);
  queue_.emplace_back(item.getInodeId(), item.getAttemptCount() + 1);
}

std::optional<SyncedItemInfo> ItemTracker::getNextItem() {
  MutexLock guard(lock_);
  if (queue_.empty()) {
    return std::nullopt;
  }
  SyncedItemInfo item = queue_.front();
  queue_.pop_front();
  return item;
}

bool ItemTracker::empty() const {
  MutexLock guard(lock_);
  return queue_.empty();
}

bool ItemTracker::contains(const InodeId& inodeId) const {
  MutexLock guard(lock_);
  return tracked_.contains(inodeId);
}

void ItemTracker::stopTracking(const InodeId& inodeId) {
  MutexLock guard(lock_);
  tracked_.erase(inodeId);
}

}  // namespace kiv
