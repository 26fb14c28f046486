#include "tarnel/cache/fpe/transaction/fpecopycachefiletx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/exception/exceptionreporting.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"

namespace kiv {

FpeCopyCacheFileTx::~FpeCopyCacheFileTx() {
  if (!target_) {
    return;
  }
  try {
    cache_.undoCopyCacheFile(*target_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the cache file copy to inodeId " << *target_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void FpeCopyCacheFileTx::copyCacheFile(const MacFSFile& source, const MacFSFile& target) {
  // A record the target had before is not the copy's, and an undo must leave it alone.
  const bool targetHadRecord = cache_.hasCacheFile(target.getInodeId());
  cache_.copyCacheFile(source, target);
  if (!targetHadRecord) {
    target_ = target.getInodeId();
  }
}

void FpeCopyCacheFileTx::commit() {
  target_.reset();
}

}  // namespace kiv
