// The background downloads of new versions of files marked for offline use: one record per
// inode, in memory only, with data files in the main cache's folder told apart by their ids.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class BackgroundCacheFile;
class CacheFreeSpaceChecker;
class Downloader;
class MacFSFile;
enum class TarnelDownloadError : std::uint8_t;

// Every operation runs under the engine mutex; there is no lock of its own. Operations on a
// file without a record throw BackgroundCacheFileNotFoundException, except exists,
// createCacheFile and addCacheFileRecord. The downloader and the checker must outlive it.
class BackgroundCache {
 public:
  // Creates the folder with its missing parents (a failure throws the file-system error).
  BackgroundCache(boost::filesystem::path cacheDir, Downloader& downloader,
                  CacheFreeSpaceChecker& freeSpaceChecker);
  ~BackgroundCache();
  BackgroundCache(const BackgroundCache&) = delete;
  BackgroundCache& operator=(const BackgroundCache&) = delete;

  // A new record under a new cache data id; no download starts, no data file is made. An
  // existing record of the inode stays and the new one is dropped.
  void createCacheFile(const MacFSFile& file, std::uint64_t size);
  // Clears the record's data, drops it and cancels the inode's mark-for-offline downloads.
  // A failed clearing throws CacheFileOperationFailedException and keeps the record.
  void deleteCacheFile(const MacFSFile& file);
  std::shared_ptr<BackgroundCacheFile> getCacheFilePtr(const MacFSFile& file) const;
  // Takes the record out of the map; its data file stays.
  std::shared_ptr<BackgroundCacheFile> removeCacheFileRecord(const MacFSFile& file);
  // Puts the record in, replacing any, and starts its download when asked.
  void addCacheFileRecord(const MacFSFile& file, const std::shared_ptr<BackgroundCacheFile>& record,
                          bool startDownload);
  // Clears the record's data; the record stays.
  void removeCacheFileContents(const MacFSFile& file);
  bool exists(const MacFSFile& file) const;

  std::string getCacheDataId(const MacFSFile& file) const;
  void receiveRemoteData(const MacFSFile& file, const ConstBuffer& bytes, std::uint64_t offset,
                         CheckableMutexLock& lock);
  void startDownload(const MacFSFile& file);
  void reportDownloadComplete(const MacFSFile& file, const std::string& checksum);
  void reportDownloadError(const MacFSFile& file, const TarnelDownloadError& error);
  std::uint64_t getOnDiskContentsSize(const MacFSFile& file) const;
  bool isCompletelyDownloaded(const MacFSFile& file) const;
  std::string getChecksum(const MacFSFile& file) const;
  bool matchesChecksum(const MacFSFile& file, const std::string& checksum) const;

 private:
  Downloader& downloader_;
  std::unordered_map<InodeId, std::shared_ptr<BackgroundCacheFile>> records_;
  CacheFreeSpaceChecker& freeSpaceChecker_;
  boost::filesystem::path cacheDir_;
};

}  // namespace kiv
