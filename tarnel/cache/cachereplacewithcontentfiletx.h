// Makes a content file that the extension wrote the new, dirty data file of a file's record,
// inside a transaction scope. The old record's data file goes only after commit; the undo
// restores the old record and moves the content file back where it was.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnel/util/checkablemutexlock.h"
#include "tarnel/util/inodeid.h"
#include "tarnel/util/transaction.h"

namespace kiv {

class FpeCache;
class FpeCacheFile;
class MacFSFile;

// Used on one thread with the engine-wide mutex held; the cache must outlive it.
class CacheReplaceWithContentFileTx : public Transaction {
 public:
  explicit CacheReplaceWithContentFileTx(FpeCache& cache) : cache_(cache) {}
  ~CacheReplaceWithContentFileTx() override;

  // Throws, before anything moves, CacheFileNotFoundException for a file without a record and
  // the content-path check's refusal; CacheTxAlreadySetException while an earlier replacement
  // is not committed.
  void replaceWithContentFile(const MacFSFile& file, const boost::filesystem::path& contentPath,
                              std::uint64_t size, CheckableMutexLock& lock);
  void commit() override;

 private:
  FpeCache& cache_;
  std::optional<InodeId> inodeId_;
  std::shared_ptr<FpeCacheFile> oldRecord_;
  boost::filesystem::path contentPath_;
  boost::filesystem::path movedPath_;
  bool completed_ = false;
  bool committed_ = false;
};

}  // namespace kiv
