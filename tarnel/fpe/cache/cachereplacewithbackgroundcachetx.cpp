/*
 * Hands a background record's data file to the content cache in steps that can each be undone.
 * This destructor runs before the base one, so the background record is returned first and the
 * displaced cache record restored after it.
 */
#include "tarnel/fpe/cache/cachereplacewithbackgroundcachetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

CacheReplaceWithBackgroundCacheTx::~CacheReplaceWithBackgroundCacheTx() {
  if (!undoing() || !backgroundRecord_) {
    return;
  }
  try {
    backgroundCache_.addCacheFileRecord(*file_, backgroundRecord_, false);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the background cache file of inodeId " << file_->getInodeId() << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheReplaceWithBackgroundCacheTx::replaceWithBackgroundCache(const MacFSFile& file,
                                                                   std::uint64_t size) {
  requireNoReplacement(file);
  // A file without a cache record throws here, while the background cache is still untouched.
  std::shared_ptr<FpeCacheFile> oldRecord = cache_.getCacheFilePtr(file);
  file_ = &file;
  begin(file, std::move(oldRecord));
  // Held in the member before the cache is changed: if the next call refuses a dirty record, the
  // destructor can still return it.
  backgroundRecord_ = backgroundCache_.removeCacheFileRecord(file);
  cache_.replaceCacheFileRemotely(file, backgroundRecord_->getCacheFilePath(), size);
  replaced();
}

}  // namespace kiv
