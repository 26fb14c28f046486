/*
 * Sets a record's dirty flag and remembers the former value until commit(). A set inodeId_ marks
 * the change as pending.
 */
#include "tarnel/fpe/cache/cachesetdirtydatatx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

CacheSetDirtyDataTx::~CacheSetDirtyDataTx() {
  if (!inodeId_) {
    return;
  }
  try {
    // Looked up anew by inode, since another record may be stored there by now; if there is none,
    // the lookup throws and the failure is logged.
    FpeCacheFile& record = cache_.getCacheFileImpl(*inodeId_);
    if (wasDirty_) {
      record.markCacheFileDirty();
    } else {
      record.unmarkCacheFileDirty();
    }
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the dirty flag of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheSetDirtyDataTx::markCacheFileDirty(const MacFSFile& file) {
  if (inodeId_) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Read before marking, as afterwards it would be true in either case. A file that was already
  // dirty stays so on undo.
  const bool wasDirty = cache_.getCacheFile(file).hasDirtyData();
  cache_.markCacheFileDirty(file);
  wasDirty_ = wasDirty;
  inodeId_ = file.getInodeId();
}

void CacheSetDirtyDataTx::commit() {
  inodeId_.reset();
}

}  // namespace kiv
