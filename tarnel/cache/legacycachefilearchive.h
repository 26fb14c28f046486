// Writer of the whole-record archive that the oldest schemas kept per cache file row, for
// building such databases in tests; the engine itself only reads that form
// (CoreCacheFile::serialize).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarnel/cache/cachetypes.h"

namespace kiv::cachefilearchive {

struct LegacyCacheFileRecord {
  std::uint64_t inodeId = 0;
  IntervalSet intervals;
  std::uint64_t size = 0;
  std::uint64_t sizeAtLastConsistentState = 0;
  bool dirtyData = false;
  // Present: the layout of class version 1, which carries the id in a cache data object.
  // Absent: class version 0, whose readers take the inode id in decimal.
  std::optional<std::string> cacheDataId;
};

std::string writeLegacyCacheFileArchive(const LegacyCacheFileRecord& record);

}  // namespace kiv::cachefilearchive
