// The inodes whose downloads were refused because the item may not be downloaded (a permission
// error or a security policy's refusal), so that item records and the eviction monitor can
// tell them apart.
#pragma once

#include <unordered_set>

#include "tarnel/util/inodeid.h"

namespace kiv {

// No lock of its own: its users hold the engine-wide mutex.
class FpeShieldDisabledDownloadsTracker {
 public:
  void add(InodeId inodeId) { disabled_.insert(inodeId); }
  void remove(InodeId inodeId) { disabled_.erase(inodeId); }
  bool isDownloadDisabledFor(InodeId inodeId) const { return disabled_.count(inodeId) != 0; }

 private:
  std::unordered_set<InodeId> disabled_;
};

}  // namespace kiv
