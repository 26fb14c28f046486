/*
 * Swaps a file's cache record over to its background-cached data and settles the outcome in the
 * destructor. After a commit the destructor deletes the old data file; without one it undoes the
 * steps that were reached, last step first.
 */
#include "tarnel/cache/cachereplacewithbackgroundcachetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/exception/exceptionreporting.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"

namespace kiv {

CacheReplaceWithBackgroundCacheTx::~CacheReplaceWithBackgroundCacheTx() {
  if (committed_) {
    if (completed_) {
      // An exception leaving a destructor would end the program, so a failed deletion is only
      // logged.
      try {
        cache_.deleteOrphanCacheFile(*oldRecord_);
      } catch (...) {
        KIV_LOG_WARNING << "Failed to delete original cache file " << oldRecord_->getCacheFilePath()
                        << " with error " << currentExceptionDiagnosticInformation();
      }
    }
    return;
  }
  if (!inodeId_) {
    return;
  }
  try {
    if (completed_) {
      cache_.undoDeleteCacheFile(*inodeId_, oldRecord_);
    }
    // Set once the background cache has given the record up, so it is handed back even if the
    // replacement after it threw. This reads file_, so the file must live until the transaction
    // ends.
    if (backgroundRecord_) {
      backgroundCache_.addCacheFileRecord(*file_, backgroundRecord_, false);
    }
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the cache files of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheReplaceWithBackgroundCacheTx::replaceWithBackgroundCache(const MacFSFile& file,
                                                                   std::uint64_t size) {
  if (inodeId_) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Looked up before any member is set: if this throws, the destructor finds no inode id and
  // undoes nothing.
  std::shared_ptr<FpeCacheFile> oldRecord = cache_.getCacheFilePtr(file);
  file_ = &file;
  inodeId_ = file.getInodeId();
  oldRecord_ = std::move(oldRecord);
  backgroundRecord_ = backgroundCache_.removeCacheFileRecord(file);
  cache_.replaceCacheFileRemotely(file, backgroundRecord_->getCacheFilePath(), size);
  completed_ = true;
}

void CacheReplaceWithBackgroundCacheTx::commit() {
  committed_ = true;
  inodeId_.reset();
}

}  // namespace kiv
