/*
 * Holds on to the deleted record so that the destructor can put the same object back; commit lets
 * go of it, which leaves the destructor nothing to do.
 */
#include "tarnel/cache/backgroundcachedeletetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

BackgroundCacheDeleteTx::~BackgroundCacheDeleteTx() {
  if (!record_ || !file_) {
    return;
  }
  try {
    // The delete emptied the record, so it is asked to download the whole file again.
    cache_.addCacheFileRecord(*file_, record_, true);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the deletion of the background cache file of inodeId "
                  << file_->getInodeId() << ": " << currentExceptionDiagnosticInformation();
  }
}

bool BackgroundCacheDeleteTx::deleteCacheFile(const FSFileConstPtr& file) {
  if (record_) {
    KIV_THROW(BackgroundCacheTxAlreadySetException());
  }
  if (!cache_.exists(*file)) {
    return false;
  }
  // The pointer is taken before the delete drops the map's own, and kept in record_ only once the
  // delete has returned.
  std::shared_ptr<BackgroundCacheFile> record = cache_.getCacheFilePtr(*file);
  cache_.deleteCacheFile(*file);
  record_ = std::move(record);
  file_ = file;
  return true;
}

void BackgroundCacheDeleteTx::commit() {
  record_.reset();
  file_.reset();
}

}  // namespace kiv
