// The data file of a background cache file: a CacheDataCore under the background record's
// folder and id.
#pragma once

#include <string>
#include <utility>

#include "tarnel/cache/cachedatacore.h"

namespace kiv {

class BackgroundCacheData {
 public:
  // `directory` must outlive the object.
  BackgroundCacheData(const boost::filesystem::path& directory, std::string cacheDataId)
      : core_(directory, std::move(cacheDataId)) {}

  std::string getCacheDataId() const { return core_.getCacheDataId(); }
  boost::filesystem::path getCacheFilePath() const { return core_.getCacheFilePath(); }
  void write(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock) {
    core_.write(bytes, interval, lock);
  }
  void closeFileStream() { core_.closeFileStream(); }
  void clear() { core_.clear(); }

 private:
  CacheDataCore core_;
};

}  // namespace kiv
