/*
 * Splits a delete in two: the record leaves the cache at once, its data file goes in commit().
 * inodeId_ is the state between them: while set, a further delete throws and the destructor puts
 * the record back.
 */
#include "tarnel/fpe/cache/cachedeletetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

CacheDeleteTx::~CacheDeleteTx() {
  if (!inodeId_) {
    return;
  }
  // A destructor is noexcept by default, so an exception leaving it would end the process; a
  // failed undo is logged instead.
  try {
    cache_.undoDeleteCacheFile(*inodeId_, record_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the cache file of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheDeleteTx::requireNoAction() const {
  if (inodeId_) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(inodeId_->get()));
  }
}

bool CacheDeleteTx::deleteCacheFileLocally(const MacFSFile& file) {
  requireNoAction();
  record_ = cache_.detachCacheFile(file);
  // Set only after the detach has returned: if that throws, there is no record for the destructor
  // to put back.
  inodeId_ = file.getInodeId();
  return true;
}

bool CacheDeleteTx::deleteCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  requireNoAction();
  record_ = cache_.detachCacheFileRemotely(file, lock);
  inodeId_ = file.getInodeId();
  return true;
}

void CacheDeleteTx::commit() {
  if (!inodeId_) {
    return;
  }
  const InodeId inodeId = *inodeId_;
  // Cleared before the data goes, so that the destructor cannot restore a record whose file may
  // already be deleted.
  inodeId_.reset();
  const std::shared_ptr<FpeCacheFile> record = std::move(record_);
  try {
    cache_.deleteOrphanCacheFile(*record);
  } catch (...) {
    KIV_LOG_WARNING << "Failed to delete cache file of inodeId " << inodeId << " "
                    << record->getCacheFilePath() << " with error "
                    << currentExceptionDiagnosticInformation();
  }
}

}  // namespace kiv
