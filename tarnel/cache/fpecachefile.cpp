/*
 * Ties a file's downloaded intervals to the data file named by its cache data id, and changes the
 * two together. Downloads are requested here without waiting, and their end, good or bad, closes
 * the data stream. A hand-over makes sure a data file exists, then moves the record to a new id
 * with no intervals, so later writes cannot touch the file given away. The values returned by a
 * reset or hand-over are what the matching undo needs, so a caller that may roll back must keep
 * them.
 */
#include "tarnel/cache/fpecachefile.h"

#include <boost/filesystem/operations.hpp>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/tarneldownloaderror.h"

namespace kiv {

// Every file of the drive has a record, made with its shared pointer's control block in pooled
// memory, where each word a record grows costs every file of the drive that word.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(FpeCacheFile) <= 96, "a cache file record has outgrown its allocation size");
#endif

// Only checks: a clean record passes for each operation, and nothing is changed either way.
void FpeCacheFile::verifyCanDiscardCacheFile(FileOperationType operation, bool /*flag*/) const {
  if ((operation == FileOperationType::Edit || operation == FileOperationType::Delete) && hasDirtyData()) {
    KIV_THROW(CacheFileHasDirtyDataException()
              << exceptionExceptionMessage("Cannot invalidate and set size when cache file has dirty data.")
              << exceptionInodeIdObject(getInodeId().get()));
  }
}

// Not final for the record: a later write opens the data file again by its current id.
void FpeCacheFile::reportDownloadComplete() {
  getCacheData().closeFileStream();
}

void FpeCacheFile::reportDownloadError(const FullDownloadError& error, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  getCacheData().closeFileStream();
  CoreCacheFile::reportDownloadError(error, lock);
}

bool FpeCacheFile::scheduleDownloadIfNeeded(const std::function<bool()>& isSyncedFile, bool isPackage,
                                            const NativeString& processName) {
  // Completeness alone decides for a finished file, so an unsynced file of size 3 with interval
  // [0, 3) returns false, while the same file with no intervals throws.
  const bool complete = isCompletelyDownloaded();
  if (!isSyncedFile() && !complete) {
    KIV_LOG_ERROR << "inodeId: " << getInodeId() << " is an unsyncable file but not fully cached.";
    KIV_THROW(FileIsNotASyncableFileException() << exceptionInodeIdObject(getInodeId().get()));
  }
  if (complete) {
    return false;
  }
  // The downloader keeps one request per inode, so asking again for an unfinished file still
  // returns true but may only join the existing request. The request id is not kept.
  getDependencies()->getDownloader().scheduleDownload(OnDemandScheduleDownloadParams(
      getInodeId(), getSize(), isPackage ? ItemType::MAC_PACKAGE : ItemType::FILE, processName));
  return true;
}

bool FpeCacheFile::doesCacheFileExistInTarnelCacheFolder(const CacheOnDiskSizeProvider& provider) const {
  // Tests that a size was found, not that it is above zero, so an empty data file counts as
  // existing.
  return getCacheData().getCachedSizeFromDiskIfExists(provider).has_value();
}

CacheDataIdAndIntervals FpeCacheFile::resetCacheDataIdAndIntervals() {
  CacheDataIdAndIntervals old{getCacheDataId(), getIntervals()};
  std::string newId = CacheDataCore::createCacheId();
  KIV_LOG_DEBUG << "Changing cacheDataId from " << old.cacheDataId << " to " << newId << "(" << getInodeId()
                << " <--> " << getCacheFilePath().filename() << ")";
  // Closed before the id changes; an open stream would still lead to the old data file.
  getCacheData().closeFileStream();
  getCacheData().setCacheDataId(std::move(newId));
  // The new id has no data yet, and the old intervals would claim bytes it does not hold.
  setIntervals(IntervalSet());
  return old;
}

void FpeCacheFile::undoResetCacheDataIdAndIntervals(const std::string& cacheDataId,
                                                    const IntervalSet& intervals) {
  KIV_LOG_DEBUG << "Changing cacheDataId from " << getCacheDataId() << " to " << cacheDataId << "("
                << getInodeId() << " <--> " << getCacheFilePath().filename() << ")";
  getCacheData().setCacheDataId(cacheDataId);
  // The intervals describe the bytes under the restored id, so both must come from the same reset.
  setIntervals(intervals);
}

GiveUpOwnershipInfo FpeCacheFile::giveUpOwnershipOfCacheFileSysPath(CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  std::optional<boost::filesystem::path> createdEmptyFile;
  if (!getCacheData().exists()) {
    if (getCachedSizeFromIntervals() != 0) {
      KIV_LOG_ERROR << "inodeId: " << getInodeId() << " non zero byte file is missing its cache data file";
      KIV_THROW(FpeCacheDataMissingException() << exceptionInodeIdObject(getInodeId().get()));
    }
    // Opening creates the file and closing leaves it empty. Its path is taken before the reset
    // below, because the path follows the id.
    getCacheData().openFileStream(lock);
    getCacheData().closeFileStream();
    createdEmptyFile = getCacheFilePath();
  }
  CacheDataIdAndIntervals old = resetCacheDataIdAndIntervals();
  return GiveUpOwnershipInfo{std::move(old.cacheDataId), std::move(old.intervals),
                             std::move(createdEmptyFile)};
}

void FpeCacheFile::undoGiveUpOwnershipOfCacheFileSysPath(const GiveUpOwnershipInfo& info) {
  // The identity comes first: if removing the file throws, the record is already restored.
  undoResetCacheDataIdAndIntervals(info.cacheDataId, info.intervals);
  if (info.createdEmptyFile) {
    boost::filesystem::remove(*info.createdEmptyFile);
  }
}

}  // namespace kiv
