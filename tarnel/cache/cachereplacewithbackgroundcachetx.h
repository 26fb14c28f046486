// Makes a file's background-cached contents its cache record's data, inside a transaction
// scope. The old record's data file goes only after commit; the undo restores the old record
// and gives the background record back to the background cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tarnel/util/inodeid.h"
#include "tarnel/util/transaction.h"

namespace kiv {

class BackgroundCache;
class BackgroundCacheFile;
class FpeCache;
class FpeCacheFile;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; both caches must outlive it.
class CacheReplaceWithBackgroundCacheTx : public Transaction {
 public:
  CacheReplaceWithBackgroundCacheTx(BackgroundCache& backgroundCache, FpeCache& cache)
      : backgroundCache_(backgroundCache), cache_(cache) {}
  ~CacheReplaceWithBackgroundCacheTx() override;

  // Refuses a dirty record (CacheFileHasDirtyDataException) and a file without a background
  // record; CacheTxAlreadySetException while an earlier replacement is not committed.
  void replaceWithBackgroundCache(const MacFSFile& file, std::uint64_t size);
  void commit() override;

 private:
  BackgroundCache& backgroundCache_;
  FpeCache& cache_;
  const MacFSFile* file_ = nullptr;
  std::optional<InodeId> inodeId_;
  std::shared_ptr<FpeCacheFile> oldRecord_;
  std::shared_ptr<BackgroundCacheFile> backgroundRecord_;
  bool completed_ = false;
  bool committed_ = false;
};

}  // namespace kiv
