// Makes a file's background-cached contents its cache record's data, inside a transaction
// scope. The old record's data file goes only after commit; the undo restores the old record
// and gives the background record back to the background cache.
#pragma once

#include <cstdint>
#include <memory>

#include "tarnel/fpe/cache/cachereplacetx.h"

namespace kiv {

class BackgroundCache;
class BackgroundCacheFile;

// Used on one thread with the engine-wide mutex held; both caches must outlive it.
class CacheReplaceWithBackgroundCacheTx : public CacheReplaceTx {
 public:
  CacheReplaceWithBackgroundCacheTx(BackgroundCache& backgroundCache, FpeCache& cache)
      : CacheReplaceTx(cache), backgroundCache_(backgroundCache) {}
  ~CacheReplaceWithBackgroundCacheTx() override;

  // Refuses a dirty record (CacheFileHasDirtyDataException) and a file without a background
  // record; CacheTxAlreadySetException while an earlier replacement is not committed.
  void replaceWithBackgroundCache(const MacFSFile& file, std::uint64_t size);

 private:
  BackgroundCache& backgroundCache_;
  const MacFSFile* file_ = nullptr;
  std::shared_ptr<BackgroundCacheFile> backgroundRecord_;
};

}  // namespace kiv
