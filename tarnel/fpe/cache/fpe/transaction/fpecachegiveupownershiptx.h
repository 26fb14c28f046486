// Hands a downloaded file's data file over to the system inside a transaction scope; the undo
// restores the record's identity and removes what was made for the hand-over.
#pragma once

#include <boost/filesystem/path.hpp>
#include <optional>

#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache must outlive it.
class FpeCacheGiveUpOwnershipTx : public Transaction {
 public:
  explicit FpeCacheGiveUpOwnershipTx(FpeCache& cache) : cache_(cache) {}
  ~FpeCacheGiveUpOwnershipTx() override;

  // The path the system now owns, or nothing (a dirty file and no temporary directory).
  // FpeCacheFileAlreadySetException while an earlier hand-over is not committed.
  std::optional<boost::filesystem::path> giveUpOwnershipOfCacheFileSysPath(const MacFSFile& file,
                                                                           CheckableMutexLock& lock);
  void commit() override;

 private:
  FpeCache& cache_;
  std::optional<InodeId> inodeId_;
  std::optional<GiveUpOwnershipResult> result_;
};

}  // namespace kiv
