#include "tarnel/cache/backgroundcacheupdatetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

BackgroundCacheUpdateTx::~BackgroundCacheUpdateTx() {
  if (!oldRecord_ || !file_) {
    return;
  }
  try {
    if (cache_.exists(*file_)) {
      cache_.deleteCacheFile(*file_);
    }
    cache_.addCacheFileRecord(*file_, oldRecord_, false);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the update of the background cache file of inodeId "
                  << file_->getInodeId() << ": " << currentExceptionDiagnosticInformation();
  }
}

bool BackgroundCacheUpdateTx::updateCacheFile(const FSFileConstPtr& file, std::uint64_t size) {
  if (oldRecord_) {
    KIV_THROW(BackgroundCacheTxAlreadySetException());
  }
  if (!cache_.exists(*file)) {
    return false;
  }
  std::shared_ptr<BackgroundCacheFile> old = cache_.getCacheFilePtr(*file);
  cache_.deleteCacheFile(*file);
  // From here on the old record is out of the cache: remember it so that an undo brings it
  // back even when the creation fails.
  oldRecord_ = std::move(old);
  file_ = file;
  cache_.createCacheFile(*file, size);
  return true;
}

void BackgroundCacheUpdateTx::commit() {
  oldRecord_.reset();
  file_.reset();
}

}  // namespace kiv
