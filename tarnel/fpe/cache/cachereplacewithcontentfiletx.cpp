#include "tarnel/fpe/cache/cachereplacewithcontentfiletx.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>

#include "shared/logging/log.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

// Gives the extension its content file back; when that is impossible the file goes, so that
// no data file stays in the cache directory without a record.
void moveBack(const fs::path& movedPath, const fs::path& contentPath) {
  if (std::rename(movedPath.c_str(), contentPath.c_str()) == 0) {
    return;
  }
  KIV_LOG_WARNING << "Unable to move " << movedPath << " back to " << contentPath << ", removing it";
  boost::system::error_code error;
  fs::remove(movedPath, error);
  if (error) {
    KIV_LOG_ERROR << "Unable to remove " << movedPath << ": " << error.message();
  }
}

}  // namespace

CacheReplaceWithContentFileTx::~CacheReplaceWithContentFileTx() {
  if (undoing() && !movedPath_.empty()) {
    moveBack(movedPath_, contentPath_);
  }
}

void CacheReplaceWithContentFileTx::replaceWithContentFile(const MacFSFile& file, const fs::path& contentPath,
                                                           std::uint64_t size,
                                                           [[maybe_unused]] CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  requireNoReplacement(file);
  // Looked up first: a file without a record must not leave its content in the cache directory.
  std::shared_ptr<FpeCacheFile> oldRecord = cache_.getCacheFilePtr(file);
  fs::path movedPath = cache_.moveContentIntoCache(contentPath);
  begin(file, std::move(oldRecord));
  contentPath_ = contentPath;
  movedPath_ = std::move(movedPath);
  cache_.replaceCacheFile(file, movedPath_, size);
  replaced();
  cache_.markCacheFileDirty(file);
}

}  // namespace kiv
