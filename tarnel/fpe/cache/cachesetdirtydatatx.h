// Marks a file's cached contents as holding local changes, inside a transaction scope; the
// undo puts the old flag back.
#pragma once

#include <optional>

#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache must outlive it.
class CacheSetDirtyDataTx : public Transaction {
 public:
  explicit CacheSetDirtyDataTx(FpeCache& cache) : cache_(cache) {}
  ~CacheSetDirtyDataTx() override;

  // CacheTxAlreadySetException while an earlier mark is not committed.
  void markCacheFileDirty(const MacFSFile& file);
  void commit() override;

 private:
  FpeCache& cache_;
  std::optional<InodeId> inodeId_;
  bool wasDirty_ = false;
};

}  // namespace kiv
