/*
 * Pairs a rename in the cache with the path needed to reverse it. A non-null file_ means a rename
 * awaits commit(): a second one throws, and the destructor renames back to oldPath_.
 */
#include "tarnel/fpe/cache/cacherenametx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

CacheRenameTx::~CacheRenameTx() {
  if (file_ == nullptr) {
    return;
  }
  try {
    cache_.rename(*file_, *oldPath_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the rename of inodeId " << file_->getInodeId() << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void CacheRenameTx::rename(const MacFSFile& file, const boost::filesystem::path& newPath) {
  if (file_ != nullptr) {
    KIV_THROW(CacheTxAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Copied before the cache is told, and stored only after that succeeded, so a throw leaves
  // nothing to undo.
  boost::filesystem::path oldPath = file.getLocalPath();
  cache_.rename(file, newPath);
  oldPath_ = std::move(oldPath);
  file_ = &file;
}

void CacheRenameTx::commit() {
  file_ = nullptr;
  oldPath_.reset();
}

}  // namespace kiv
