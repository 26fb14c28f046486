// One background download: a new version of a file's contents, fetched into a data file of its
// own beside the version that the main cache holds. Lives in memory only.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

#include "shared_enums.h"
#include "tarnel/cache/backgroundcachedata.h"
#include "tarnel/cache/cachetypes.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class CacheFreeSpaceChecker;
class Downloader;
class MacFSFile;
enum class TarnelDownloadError : std::uint8_t;

// Runs under the engine mutex. The downloader and the checker must outlive the record.
class BackgroundCacheFile : private NonCopyable {
 public:
  BackgroundCacheFile(boost::filesystem::path cacheDir, Downloader& downloader, InodeId inodeId,
                      std::uint64_t size, std::string cacheDataId, CacheFreeSpaceChecker& freeSpaceChecker);

  // Requests the whole file as a mark-for-offline update, unless all of it is here; resets a
  // recorded error first.
  void startDownload(const MacFSFile& file);
  // Writes the bytes at `offset` and records them. Changes no size; wakes nobody. Throws
  // CacheOutOfSpaceException, writing nothing, when the cache may not grow by that.
  void writeRemoteData(const ConstBuffer& bytes, std::uint64_t offset, CheckableMutexLock& lock);
  // Empties the intervals and removes the data file.
  void clearData();
  // Keeps the checksum that came with the completion and closes the data file.
  void reportDownloadComplete(const std::string& checksum);
  void reportDownloadError(const TarnelDownloadError& error);

  // All of [0, size) is here and no mark-for-offline update of the inode runs.
  bool isCompletelyDownloaded() const;
  std::uint64_t getCachedSizeFromIntervals() const { return extentOf(intervals_); }
  boost::filesystem::path getCacheFilePath() const { return data_.getCacheFilePath(); }
  std::string getCacheDataId() const { return data_.getCacheDataId(); }
  const std::string& getChecksum() const { return checksum_; }
  // Equal ignoring letter case.
  bool matchesChecksum(const std::string& checksum) const;
  ItemType::type getDownloadItemType(const MacFSFile& file) const;

  InodeId getInodeId() const { return inodeId_; }
  std::uint64_t getSize() const { return size_; }
  const IntervalSet& getIntervals() const { return intervals_; }
  TarnelDownloadError getDownloadError() const { return downloadError_; }

 private:
  boost::filesystem::path cacheDir_;
  InodeId inodeId_;
  IntervalSet intervals_;
  std::uint64_t size_;  // the expected size; never changes
  BackgroundCacheData data_;
  Downloader& downloader_;
  CacheFreeSpaceChecker& freeSpaceChecker_;
  TarnelDownloadError downloadError_;
  std::string checksum_;  // empty until the download completes
};

}  // namespace kiv
