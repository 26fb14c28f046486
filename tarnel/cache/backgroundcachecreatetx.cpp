/*
 * Undoes a creation from the destructor: file_ is set while there is something to undo, and commit
 * empties it.
 */
#include "tarnel/cache/backgroundcachecreatetx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

BackgroundCacheCreateTx::~BackgroundCacheCreateTx() {
  if (!file_) {
    return;
  }
  try {
    cache_.deleteCacheFile(*file_);
  } catch (...) {
    // An exception leaving a destructor would end the program, so the failure is only logged.
    KIV_LOG_ERROR << "Unable to undo the creation of the background cache file of inodeId "
                  << file_->getInodeId() << ": " << currentExceptionDiagnosticInformation();
  }
}

bool BackgroundCacheCreateTx::createCacheFile(const FSFileConstPtr& file, std::uint64_t size) {
  if (file_) {
    KIV_THROW(BackgroundCacheTxAlreadySetException());
  }
  if (cache_.exists(*file)) {
    return false;
  }
  // file_ is set after the creation has returned, so a throwing create leaves nothing for the
  // destructor to delete.
  cache_.createCacheFile(*file, size);
  file_ = file;
  return true;
}

void BackgroundCacheCreateTx::commit() {
  file_.reset();
}

}  // namespace kiv
