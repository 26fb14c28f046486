// Copies a completely downloaded file's cached contents to another file inside a transaction
// scope; the undo deletes the copy's record and data file.
#pragma once

#include <optional>

#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeCache;
class MacFSFile;

// One object serves one copy. Used on one thread with the engine-wide mutex held; the cache
// must outlive it.
class FpeCopyCacheFileTx : public Transaction {
 public:
  explicit FpeCopyCacheFileTx(FpeCache& cache) : cache_(cache) {}
  ~FpeCopyCacheFileTx() override;

  // FileNotDownloadedException, copying nothing, for an incomplete source or one of some bytes
  // whose data file is gone. A complete source of no bytes makes an empty copy.
  void copyCacheFile(const MacFSFile& source, const MacFSFile& target);
  void commit() override;

 private:
  void ensureSourceData(const MacFSFile& source);

  FpeCache& cache_;
  std::optional<InodeId> target_;
};

}  // namespace kiv
