// The inodes whose asynchronous downloads, asked for through the extension, are in flight.
#pragma once

#include <set>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

// No lock of its own: its owner, the content cache, is used under the engine-wide mutex.
class FpeDownloadTracker {
 public:
  // Tracking a tracked inode changes nothing.
  void startTracking(InodeId inodeId) { tracked_.insert(inodeId); }
  void stopTracking(InodeId inodeId) { tracked_.erase(inodeId); }
  bool isTracked(InodeId inodeId) const { return tracked_.count(inodeId) != 0; }

 private:
  std::set<InodeId> tracked_;
};

}  // namespace kiv
