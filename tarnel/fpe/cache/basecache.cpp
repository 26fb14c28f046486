/*
 * Forwards download, upload and size requests for a file node to that file's cache record, adding
 * whether the file is synced where the record needs it. The changing calls assert that the engine
 * lock is held, because they look up and alter shared records.
 */
#include "tarnel/fpe/cache/basecache.h"

#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/tarneldownloaderror.h"

namespace kiv {

void BaseCache::downloadData(const MacFSFile& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The record stays alive through the wait even if the file's record is replaced meanwhile.
  const std::shared_ptr<FpeCacheFile> record = getCacheFilePtr(file);
  // Syncability is read once, before the wait, so a change during the download does not affect
  // this call.
  record->downloadData(getIsSyncedFile(file), lock);
}

void BaseCache::eagerlyCacheIfNecessary(const MacFSFile& file, const NativeString& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).scheduleEagerDownload(getIsSyncedFile(file), processName);
}

void BaseCache::reportUploadStarted(const MacFSFile& file, std::uint64_t size) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).reportUploadStarted(size);
}

void BaseCache::reportUploadSucceeded(const MacFSFile& file, std::uint64_t size) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).reportUploadSucceeded(size, getIsSyncedFile(file));
}

void BaseCache::reportDownloadError(const MacFSFile& file, const FullDownloadError& error,
                                    CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  getCacheFileImpl(file).reportDownloadError(error, lock);
}

bool BaseCache::isCompletelyDownloaded(const MacFSFile& file) const {
  return getCacheFile(file).isCompletelyDownloaded();
}

// Counts the cached ranges, so a partly downloaded file can report less than its full size.
std::uint64_t BaseCache::getOnDiskContentsSize(const MacFSFile& file) const {
  return getCacheFile(file).getCachedSizeFromIntervals();
}

}  // namespace kiv
