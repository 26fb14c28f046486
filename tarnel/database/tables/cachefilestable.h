// Stores the content cache's records as `cachefiles` rows and loads them back at start,
// checking each against its data file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/tables/inodeidresultiterator.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

class CacheFileDependencies;
class CacheOnDiskSizeProvider;
class FpeCacheFile;

// Its entries in pooled memory: one per file of the drive.
using InodeIdToCacheFileMap =
    std::unordered_map<InodeId, std::shared_ptr<FpeCacheFile>, std::hash<InodeId>, std::equal_to<InodeId>,
                       util::PoolAllocator<std::pair<const InodeId, std::shared_ptr<FpeCacheFile>>>>;

// The touch sequence is a plain member: safe only under the engine-wide mutex, like every call.
class CacheFilesTable {
 public:
  // Reads the next touch sequence from the table (one more than its highest, 1 when empty).
  explicit CacheFilesTable(io::sqlite::db& connection);

  // Gives the row the next touch sequence, so the load order is the order of first insertion.
  void insert(const FpeCacheFile& cacheFile);
  // Leaves the touch sequence as it was.
  void update(const FpeCacheFile& cacheFile);
  void remove(InodeId inodeId);

  // The start-up load, in touch-sequence order. With `fixMetadata` each record is checked
  // against its data file: a changed record lands in `changed` (and the map), a record to be
  // deleted in `deleted` (and not in the map). A row that cannot become a record throws
  // InvalidCacheEntryInDBException; the records read before it stay in the map.
  void deserialize(const std::shared_ptr<CacheFileDependencies>& dependencies,
                   InodeIdToCacheFileMap& cacheFiles, std::vector<std::shared_ptr<FpeCacheFile>>& changed,
                   std::vector<std::shared_ptr<FpeCacheFile>>& deleted, bool fixMetadata);
  // The same load with the check on, asking `sizeProvider` for the data files' sizes: a caller
  // that starts the cache folder's listing before other work lets the two overlap.
  void deserialize(const std::shared_ptr<CacheFileDependencies>& dependencies,
                   InodeIdToCacheFileMap& cacheFiles, std::vector<std::shared_ptr<FpeCacheFile>>& changed,
                   std::vector<std::shared_ptr<FpeCacheFile>>& deleted,
                   const CacheOnDiskSizeProvider& sizeProvider);

  // The most entries that the start-up listing of the cache folder keeps.
  static constexpr unsigned long kPrefetchedEntries = 100000;

  // Files whose contents were last used before `time`, oldest first; rows without an age never.
  InodeIdResultIterator getCacheFileWithNoSizeConstraintOlderThan(std::chrono::sys_seconds time);

  std::uint64_t getNextTouchSequence() const { return touchSequence_; }

 private:
  void load(const std::shared_ptr<CacheFileDependencies>& dependencies, InodeIdToCacheFileMap& cacheFiles,
            std::vector<std::shared_ptr<FpeCacheFile>>& changed,
            std::vector<std::shared_ptr<FpeCacheFile>>& deleted, const CacheOnDiskSizeProvider* sizeProvider);
  void bind(io::sqlite::stmt& statement, const FpeCacheFile& cacheFile, bool withTouchSequence) const;

  io::sqlite::db& db_;
  CachedStatement insert_;
  CachedStatement update_;
  std::uint64_t touchSequence_ = 1;
};

}  // namespace kiv
