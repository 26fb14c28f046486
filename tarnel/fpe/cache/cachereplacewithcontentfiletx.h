// Makes a content file that the extension wrote the new, dirty data file of a file's record,
// inside a transaction scope. The old record's data file goes only after commit; the undo
// restores the old record and moves the content file back where it was.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>

#include "tarnel/fpe/cache/cachereplacetx.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {

// Used on one thread with the engine-wide mutex held; the cache must outlive it.
class CacheReplaceWithContentFileTx : public CacheReplaceTx {
 public:
  explicit CacheReplaceWithContentFileTx(FpeCache& cache) : CacheReplaceTx(cache) {}
  ~CacheReplaceWithContentFileTx() override;

  // Throws, before anything moves, CacheFileNotFoundException for a file without a record and
  // the content-path check's refusal; CacheTxAlreadySetException while an earlier replacement
  // is not committed.
  void replaceWithContentFile(const MacFSFile& file, const boost::filesystem::path& contentPath,
                              std::uint64_t size, CheckableMutexLock& lock);

 private:
  boost::filesystem::path contentPath_;
  boost::filesystem::path movedPath_;
};

}  // namespace kiv
