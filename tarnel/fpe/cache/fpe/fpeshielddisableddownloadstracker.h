// The inodes whose downloads were refused because the item may not be downloaded (a permission
// error or a security policy's refusal), so that item records and the eviction monitor can
// tell them apart.
#pragma once

#include <mutex>
#include <unordered_set>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Has a lock of its own: the eviction tracker monitor reads it on its own thread, without the
// engine-wide mutex under which the other users change it.
class FpeShieldDisabledDownloadsTracker {
 public:
  void add(InodeId inodeId) {
    MutexLock guard(mutex_);
    disabled_.insert(inodeId);
  }
  void remove(InodeId inodeId) {
    MutexLock guard(mutex_);
    disabled_.erase(inodeId);
  }
  bool isDownloadDisabledFor(InodeId inodeId) const {
    MutexLock guard(mutex_);
    return disabled_.count(inodeId) != 0;
  }

 private:
  mutable Mutex mutex_;
  std::unordered_set<InodeId> disabled_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
