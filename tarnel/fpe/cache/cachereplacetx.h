// What the transactions that replace a file's content-cache record share: the record they
// displace stays whole until commit, after which its data file goes; undone, the record is stored
// under the file's inode again.
#pragma once

#include <memory>
#include <optional>

#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class FpeCacheFile;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache must outlive it. The destructor
// never throws: what it cannot delete or restore is logged.
class CacheReplaceTx : public Transaction {
 public:
  ~CacheReplaceTx() override;
  void commit() override;

 protected:
  explicit CacheReplaceTx(FpeCache& cache) : cache_(cache) {}

  // CacheTxAlreadySetException while an earlier replacement is not committed.
  void requireNoReplacement(const MacFSFile& file) const;
  // The replacement of `file`, whose record is `oldRecord`, begins: from now on the derived
  // destructor undoes its own part unless the scope commits.
  void begin(const MacFSFile& file, std::shared_ptr<FpeCacheFile> oldRecord);
  // The file's record was replaced: the old one is restored on undo, its data deleted after commit.
  void replaced() { replaced_ = true; }
  // Whether a replacement began and was not committed, for the derived destructor.
  bool undoing() const { return inodeId_.has_value(); }

  FpeCache& cache_;

 private:
  std::optional<InodeId> inodeId_;
  std::shared_ptr<FpeCacheFile> oldRecord_;
  bool replaced_ = false;
  bool committed_ = false;
};

}  // namespace kiv
