// The services every cache file record is given, built once by the application and shared by
// the content cache and all records. Never changes after construction.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class CacheFreeSpaceChecker;
class Downloader;
class ExitSignal;
class SystemClock;

// The referenced services must outlive the bundle and every record that holds it.
class CacheFileDependencies : private NonCopyable {
 public:
  static constexpr std::chrono::milliseconds kDefaultDownloadWait{30000};

  CacheFileDependencies(boost::filesystem::path cacheDir, Downloader& downloader,
                        CacheFreeSpaceChecker& freeSpaceChecker, ExitSignal& exitSignal,
                        SystemClock& systemClock,
                        std::chrono::milliseconds downloadWait = kDefaultDownloadWait);

  // The folder of every data file of the main and the background cache.
  const boost::filesystem::path& getCacheDir() const { return cacheDir_; }
  Downloader& getDownloader() const { return downloader_; }
  CacheFreeSpaceChecker& getFreeSpaceChecker() const { return freeSpaceChecker_; }
  ExitSignal& getExitSignal() const { return exitSignal_; }
  SystemClock& getSystemClock() const { return systemClock_; }
  // The longest wait for a download without progress.
  std::chrono::milliseconds getDownloadWait() const { return downloadWait_; }

 private:
  boost::filesystem::path cacheDir_;
  Downloader& downloader_;
  CacheFreeSpaceChecker& freeSpaceChecker_;
  ExitSignal& exitSignal_;
  SystemClock& systemClock_;
  std::chrono::milliseconds downloadWait_;
};

}  // namespace kiv
