/*
 * Passes the hand-over to the cache and holds its result until commit(); a held result is what
 * marks an undo as due, so the destructor needs no separate flag.
 */
#include "tarnel/fpe/cache/fpe/transaction/fpecachegiveupownershiptx.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

FpeCacheGiveUpOwnershipTx::~FpeCacheGiveUpOwnershipTx() {
  if (!result_) {
    return;
  }
  try {
    cache_.undoGiveUpOwnershipOfCacheFileSysPath(*inodeId_, result_->info);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the hand-over of inodeId " << *inodeId_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

std::optional<boost::filesystem::path> FpeCacheGiveUpOwnershipTx::giveUpOwnershipOfCacheFileSysPath(
    const MacFSFile& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (result_) {
    KIV_THROW(FpeCacheFileAlreadySetException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Set before the call so that the destructor finds an inode whenever result_ has a value; if the
  // call throws, result_ is still empty and nothing is undone.
  inodeId_ = file.getInodeId();
  result_ = cache_.giveUpOwnershipOfCacheFileSysPath(file, lock);
  if (!result_) {
    return std::nullopt;
  }
  return result_->handedOverPath;
}

void FpeCacheGiveUpOwnershipTx::commit() {
  // Dropping the result disarms the destructor and lets the same object take another hand-over.
  result_.reset();
  inodeId_.reset();
}

}  // namespace kiv
