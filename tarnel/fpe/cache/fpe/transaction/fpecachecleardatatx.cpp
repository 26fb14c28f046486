/*
 * Moves a cache record to a new data id in clearCacheFileData() and keeps the old id in old_,
 * which then serves both outcomes: commit() deletes the data file it names, and destruction
 * without a commit hands it back to the cache.
 */
#include "tarnel/fpe/cache/fpe/transaction/fpecachecleardatatx.h"

#include <boost/filesystem/operations.hpp>

#include "shared/logging/log.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

FpeCacheClearDataTx::~FpeCacheClearDataTx() {
  if (committed_ || !old_) {
    return;
  }
  // An exception leaving a destructor would end the process, so a failed undo is only logged.
  try {
    cache_.undoResetCacheDataIdAndIntervals(record_, *old_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to restore the cache data id of inodeId " << record_->getInodeId() << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void FpeCacheClearDataTx::clearCacheFileData(const MacFSFile& file) {
  record_ = cache_.getCacheFilePtr(file);
  old_ = cache_.resetCacheDataIdAndIntervals(record_);
}

void FpeCacheClearDataTx::commit() {
  committed_ = true;
  if (!old_) {
    if (record_) {
      KIV_LOG_WARNING << "Unable to remove cache file with inode id: " << record_->getInodeId()
                      << " because unable to get cache data id.";
    }
    return;
  }
  boost::system::error_code error;
  // A data file that does not exist gives no error here, so nothing is logged for it.
  boost::filesystem::remove(cache_.getCacheDir() / old_->cacheDataId, error);
  if (error) {
    KIV_LOG_WARNING << "Unable to remove cache file with inode id: " << record_->getInodeId()
                    << " and cache data id: " << old_->cacheDataId;
  }
}

}  // namespace kiv
