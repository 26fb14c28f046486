// Tells the cache of a file's rename inside a transaction scope; the undo tells it of the
// rename back.
#pragma once

#include <boost/filesystem/path.hpp>
#include <optional>

#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache and the file must outlive it.
class CacheRenameTx : public Transaction {
 public:
  explicit CacheRenameTx(FpeCache& cache) : cache_(cache) {}
  ~CacheRenameTx() override;

  // CacheTxAlreadySetException while an earlier rename is not committed.
  void rename(const MacFSFile& file, const boost::filesystem::path& newPath);
  void commit() override;

 private:
  FpeCache& cache_;
  const MacFSFile* file_ = nullptr;
  std::optional<boost::filesystem::path> oldPath_;
};

}  // namespace kiv
