// Clears a file's cached contents lazily inside a transaction scope: the record takes a new,
// empty identity at once, the old data file is removed only on commit, and the undo gives the
// record its old identity back.
#pragma once

#include <memory>
#include <optional>

#include "tarnel/cache/fpecachefile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class MacFSFile;

// One object serves one clearing. Used on one thread with the engine-wide mutex held; the
// cache must outlive it.
class FpeCacheClearDataTx : public Transaction {
 public:
  explicit FpeCacheClearDataTx(FpeCache& cache) : cache_(cache) {}
  ~FpeCacheClearDataTx() override;

  void clearCacheFileData(const MacFSFile& file);
  // Removes the old data file; a failure is logged, never thrown.
  void commit() override;

 private:
  FpeCache& cache_;
  std::shared_ptr<FpeCacheFile> record_;
  std::optional<CacheDataIdAndIntervals> old_;
  bool committed_ = false;
};

}  // namespace kiv
