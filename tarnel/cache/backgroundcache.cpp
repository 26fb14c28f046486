/*
 * Keeps a map from inode id to a shared background record and forwards per-file operations to the
 * record found there. Lookups go through getCacheFilePtr, so a missing record surfaces as one
 * exception type carrying the inode id. The map has no lock here, so callers hold the engine
 * mutex. A record is created first, then asked to download, fed with received bytes and closed by
 * a completion or error report.
 */
#include "tarnel/cache/backgroundcache.h"

#include <boost/filesystem/operations.hpp>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

BackgroundCache::BackgroundCache(boost::filesystem::path cacheDir, Downloader& downloader,
                                 CacheFreeSpaceChecker& freeSpaceChecker)
    : downloader_(downloader), freeSpaceChecker_(freeSpaceChecker), cacheDir_(std::move(cacheDir)) {
  boost::filesystem::create_directories(cacheDir_);
}

BackgroundCache::~BackgroundCache() = default;

void BackgroundCache::createCacheFile(const MacFSFile& file, std::uint64_t size) {
  std::string cacheDataId = CacheDataCore::createCacheId();
  KIV_LOG_DEBUG << "Creating background cache file with inodeId to cacheDataID: " << fmt::log(file)
                << " <--> " << cacheDataId;
  // emplace leaves an existing entry alone, though the new record is built first and then dropped:
  // creating inode 5 with size 10 and again with 20 keeps size 10 and the first id. The id is
  // moved from here, so the log line has to come before.
  records_.emplace(file.getInodeId(),
                   std::make_shared<BackgroundCacheFile>(cacheDir_, downloader_, file.getInodeId(), size,
                                                         std::move(cacheDataId), freeSpaceChecker_));
}

void BackgroundCache::deleteCacheFile(const MacFSFile& file) {
  // Looked up outside the try block, so a missing record reaches the caller as not found and is
  // not turned into the failed-operation exception.
  const std::shared_ptr<BackgroundCacheFile> record = getCacheFilePtr(file);
  try {
    // Clearing comes before the erase: if it throws, the record is still in the map and the
    // download below is not cancelled.
    record->clearData();
    records_.erase(file.getInodeId());
  } catch (...) {
    KIV_LOG_WARNING << "Unable to delete background cache file with inodeId " << fmt::log(file)
                    << ". Failed with " << currentExceptionDiagnosticInformation();
    KIV_THROW(CacheFileOperationFailedException());
  }
  downloader_.cancelDownload(file.getInodeId(), true);
}

std::shared_ptr<BackgroundCacheFile> BackgroundCache::getCacheFilePtr(const MacFSFile& file) const {
  const auto found = records_.find(file.getInodeId());
  if (found == records_.end()) {
    KIV_THROW(BackgroundCacheFileNotFoundException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  return found->second;
}

std::shared_ptr<BackgroundCacheFile> BackgroundCache::removeCacheFileRecord(const MacFSFile& file) {
  // The shared pointer is taken before the erase, so the record outlives its map entry.
  std::shared_ptr<BackgroundCacheFile> record = getCacheFilePtr(file);
  records_.erase(file.getInodeId());
  return record;
}

void BackgroundCache::addCacheFileRecord(const MacFSFile& file,
                                         const std::shared_ptr<BackgroundCacheFile>& record,
                                         bool startDownload) {
  // Assignment replaces an earlier record, unlike the emplace in createCacheFile; the replaced
  // record's data is not cleared here.
  records_[file.getInodeId()] = record;
  if (startDownload) {
    record->startDownload(file);
  }
}

void BackgroundCache::removeCacheFileContents(const MacFSFile& file) {
  getCacheFilePtr(file)->clearData();
}

bool BackgroundCache::exists(const MacFSFile& file) const {
  return records_.count(file.getInodeId()) != 0;
}

std::string BackgroundCache::getCacheDataId(const MacFSFile& file) const {
  return getCacheFilePtr(file)->getCacheDataId();
}

void BackgroundCache::receiveRemoteData(const MacFSFile& file, const ConstBuffer& bytes, std::uint64_t offset,
                                        CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  getCacheFilePtr(file)->writeRemoteData(bytes, offset, lock);
}

void BackgroundCache::startDownload(const MacFSFile& file) {
  // The file serves twice: its inode id finds the record, and its package flag decides the item
  // type requested.
  getCacheFilePtr(file)->startDownload(file);
}

void BackgroundCache::reportDownloadComplete(const MacFSFile& file, const std::string& checksum) {
  getCacheFilePtr(file)->reportDownloadComplete(checksum);
}

void BackgroundCache::reportDownloadError(const MacFSFile& file, const TarnelDownloadError& error) {
  getCacheFilePtr(file)->reportDownloadError(error);
}

std::uint64_t BackgroundCache::getOnDiskContentsSize(const MacFSFile& file) const {
  // Can exceed the expected size when more bytes than that arrived, for example 6 for a record of
  // size 4.
  return getCacheFilePtr(file)->getCachedSizeFromIntervals();
}

bool BackgroundCache::isCompletelyDownloaded(const MacFSFile& file) const {
  return getCacheFilePtr(file)->isCompletelyDownloaded();
}

std::string BackgroundCache::getChecksum(const MacFSFile& file) const {
  return getCacheFilePtr(file)->getChecksum();
}

bool BackgroundCache::matchesChecksum(const MacFSFile& file, const std::string& checksum) const {
  return getCacheFilePtr(file)->matchesChecksum(checksum);
}

}  // namespace kiv
