// Deletes a file's cache record inside a transaction scope. The record's data file goes only
// when the scope commits, so an abandoned local delete keeps unsynced contents: the undo puts
// the record back with its intervals, its dirty flag and its data file.
#pragma once

#include <memory>
#include <optional>

#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class FpeCacheFile;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache must outlive it.
class CacheDeleteTx : public Transaction {
 public:
  explicit CacheDeleteTx(FpeCache& cache) : cache_(cache) {}
  ~CacheDeleteTx() override;

  // Each returns the cache's answer; CacheTxAlreadySetException while an earlier delete is
  // not committed. The remote form refuses a dirty record (CacheFileHasDirtyDataException).
  bool deleteCacheFileLocally(const MacFSFile& file);
  bool deleteCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock);
  // Removes the data file that the record had (a failure is logged, never thrown).
  void commit() override;

 private:
  void requireNoAction() const;

  FpeCache& cache_;
  std::optional<InodeId> inodeId_;
  // Detached from the cache but still holding its data file until commit.
  std::shared_ptr<FpeCacheFile> record_;
};

}  // namespace kiv
