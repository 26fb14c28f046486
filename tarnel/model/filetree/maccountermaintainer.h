// The engine's in-memory counters (next inode, next file-level event, next working-set sync
// anchor), one object shared by pointer; the database writes the first two back with every
// node or event row it inserts.
#pragma once

#include <cstdint>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Not synchronised: every user holds the engine-wide mutex.
struct MacCounterMaintainer {
  std::uint64_t nextInodeId = 3;  // inode 2 is the root
  std::uint64_t nextFileLevelEventId = 0;
  std::uint64_t nextWorkingSetSyncAnchor = 0;

  // Hand out the current value and advance the counter by one.
  InodeId takeNextInodeId() { return InodeId(nextInodeId++); }
  std::uint64_t takeNextFileLevelEventId() { return nextFileLevelEventId++; }
  std::uint64_t takeNextWorkingSetSyncAnchor() { return nextWorkingSetSyncAnchor++; }
};

}  // namespace kiv
