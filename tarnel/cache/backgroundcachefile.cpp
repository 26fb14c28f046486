/*
 * Tracks which bytes of one file version have arrived, as a set of intervals beside the data file
 * that holds them. Writing extends the set, clearing empties it, and both the download start and
 * the completeness check compare it with [0, size). Completion and error reports close the data
 * file and leave the intervals as they are.
 */
#include "tarnel/cache/backgroundcachefile.h"

#include <boost/algorithm/string/predicate.hpp>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/remotedatarange.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

// data_ gets the member cacheDir_, which must outlive it; the parameter has already been moved
// from.
BackgroundCacheFile::BackgroundCacheFile(boost::filesystem::path cacheDir, Downloader& downloader,
                                         InodeId inodeId, std::uint64_t size, std::string cacheDataId,
                                         CacheFreeSpaceChecker& freeSpaceChecker)
    : cacheDir_(std::move(cacheDir)),
      inodeId_(inodeId),
      size_(size),
      data_(cacheDir_, std::move(cacheDataId)),
      downloader_(downloader),
      freeSpaceChecker_(freeSpaceChecker),
      downloadError_(TarnelDownloadError::None) {}

void BackgroundCacheFile::startDownload(const MacFSFile& file) {
  // A size of 0 gives an empty interval, which counts as contained, so nothing is requested. This
  // return also leaves a recorded error in place.
  if (boost::icl::contains(intervals_, Interval::right_open(0, size_))) {
    return;
  }
  downloadError_ = TarnelDownloadError::None;
  downloader_.scheduleDownload(
      ScheduleDownloadParams{inodeId_, size_, getDownloadItemType(file), DownloadReason::MFO_UPDATE, "", {}});
}

void BackgroundCacheFile::writeRemoteData(const ConstBuffer& bytes, std::uint64_t offset,
                                          CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const std::uint64_t extent = getCachedSizeFromIntervals();
  const std::uint64_t end = checkRemoteDataRange(inodeId_, offset, bytes.size(), size_);
  // Only growth is asked for: with 10 bytes held, 6 bytes at offset 10 end at 16 and ask for 6,
  // while 6 bytes at offset 4 end at 10 and skip the checker.
  if (extent < end && !freeSpaceChecker_.canWriteToCache(end - extent)) {
    KIV_THROW(CacheOutOfSpaceException());
  }
  data_.write(bytes, Interval::right_open(offset, end), lock);
  // Added after the write, so bytes of a write that throws are not counted as held.
  intervals_.add(Interval::right_open(offset, end));
}

void BackgroundCacheFile::clearData() {
  KIV_LOG_DEBUG << "Clearing data for cache file: " << inodeId_;
  // Emptied first, so a failed removal of the file leaves no bytes counted as held.
  intervals_.clear();
  data_.clear();
}

void BackgroundCacheFile::reportDownloadComplete(const std::string& checksum) {
  checksum_ = checksum;
  data_.closeFileStream();
}

void BackgroundCacheFile::reportDownloadError(const TarnelDownloadError& error) {
  data_.closeFileStream();
  downloadError_ = error;
}

bool BackgroundCacheFile::isCompletelyDownloaded() const {
  return boost::icl::contains(intervals_, Interval::right_open(0, size_)) &&
         !downloader_.isMfoUpdateDownloadInProgress(inodeId_);
}

bool BackgroundCacheFile::matchesChecksum(const std::string& checksum) const {
  return boost::algorithm::iequals(checksum_, checksum);
}

ItemType::type BackgroundCacheFile::getDownloadItemType(const MacFSFile& file) const {
  return file.getIsPackageNode() ? ItemType::MAC_PACKAGE : ItemType::FILE;
}

}  // namespace kiv
