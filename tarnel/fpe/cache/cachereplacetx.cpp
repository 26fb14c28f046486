/*
 * Decides in the destructor what becomes of a displaced record. Derived classes call
 * requireNoReplacement(), begin() and, once the new record is stored, replaced(). Without that
 * last call the cache still holds the old record, so there is nothing to restore or delete here.
 */
#include "tarnel/fpe/cache/cachereplacetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

CacheReplaceTx::~CacheReplaceTx() {
  if (!replaced_) {
    return;
  }
  if (committed_) {
    try {
      cache_.deleteOrphanCacheFile(*oldRecord_);
    } catch (...) {
      KIV_LOG_WARNING << "Failed to delete original cache file " << oldRecord_->getCacheFilePath()
                      << " with error " << currentExceptionDiagnosticInformation();
    }
    return;
  }
  try {
    cache_.undoDeleteCacheFile(*inodeId_, oldRecord_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the cache file of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheReplaceTx::requireNoReplacement(const MacFSFile& file) const {
  if (inodeId_) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
}

void CacheReplaceTx::begin(const MacFSFile& file, std::shared_ptr<FpeCacheFile> oldRecord) {
  inodeId_ = file.getInodeId();
  oldRecord_ = std::move(oldRecord);
}

// Only sets state; the old data file is deleted by the destructor. Clearing inodeId_ turns
// undoing() false, which keeps the derived destructor from reversing its part.
void CacheReplaceTx::commit() {
  committed_ = true;
  inodeId_.reset();
}

}  // namespace kiv
