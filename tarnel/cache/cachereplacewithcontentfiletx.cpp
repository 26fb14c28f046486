/*
 * Moves a content file into the cache folder, makes it the data of the file's record and marks
 * that record dirty. The members note how far this got, and the destructor acts on them: after a
 * commit it deletes the old data file, otherwise it restores the old record and then moves the
 * content file back.
 */
#include "tarnel/cache/cachereplacewithcontentfiletx.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/exception/exceptionreporting.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"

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
  // With an error code the removal reports failure without throwing, which matters because this
  // runs from a destructor.
  boost::system::error_code error;
  fs::remove(movedPath, error);
  if (error) {
    KIV_LOG_ERROR << "Unable to remove " << movedPath << ": " << error.message();
  }
}

}  // namespace

CacheReplaceWithContentFileTx::~CacheReplaceWithContentFileTx() {
  if (committed_) {
    if (completed_) {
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
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the cache file of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
  // Stands outside the try block so that the content file goes back even when restoring the record
  // failed.
  if (!movedPath_.empty()) {
    moveBack(movedPath_, contentPath_);
  }
}

void CacheReplaceWithContentFileTx::replaceWithContentFile(const MacFSFile& file, const fs::path& contentPath,
                                                           std::uint64_t size,
                                                           [[maybe_unused]] CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (inodeId_) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Looked up first: a file without a record must not leave its content in the cache directory.
  std::shared_ptr<FpeCacheFile> oldRecord = cache_.getCacheFilePtr(file);
  fs::path movedPath = cache_.moveContentIntoCache(contentPath);
  // Set only after the move succeeded, and before the replacement, so that a throw from
  // replaceCacheFile still finds the paths needed to move the file back.
  inodeId_ = file.getInodeId();
  oldRecord_ = std::move(oldRecord);
  contentPath_ = contentPath;
  movedPath_ = std::move(movedPath);
  cache_.replaceCacheFile(file, movedPath_, size);
  // Set before the record is marked dirty: should the marking throw, the destructor must still
  // bring the old record back.
  completed_ = true;
  cache_.markCacheFileDirty(file);
}

void CacheReplaceWithContentFileTx::commit() {
  committed_ = true;
  inodeId_.reset();
}

}  // namespace kiv
