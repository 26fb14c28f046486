// The data file of a cache file record: a CacheDataCore that can also be resized and sized by
// the start-up checks, and read from the old whole-record archives.
#pragma once

#include <cstdint>
#include <optional>

#include "tarnel/cache/cachedatacore.h"

namespace kiv {

class CacheOnDiskSizeProvider;

class CacheData : public CacheDataCore {
 public:
  using CacheDataCore::CacheDataCore;

  // Sets the data file's length (creating a missing file); an open stream is closed for the
  // change and opened again.
  void resizeImpl(std::uint64_t size);

  std::optional<std::uint64_t> getCachedSizeFromDiskIfExists(const CacheOnDiskSizeProvider& provider) const;

  // Reads the cache data id, the object's only archived field. Reading only: nothing writes
  // these archives any more.
  template <class Archive>
  void load(Archive& archive, unsigned int version);
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);
};

}  // namespace kiv
