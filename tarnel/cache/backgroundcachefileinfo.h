// The database's note of one background download's data file: its cache data id and inode.
#pragma once

#include <string>
#include <utility>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

class BackgroundCacheFileInfo {
 public:
  BackgroundCacheFileInfo(std::string cacheDataId, InodeId inodeId)
      : cacheDataId_(std::move(cacheDataId)), inodeId_(inodeId) {}

  const std::string& getCacheDataId() const { return cacheDataId_; }
  InodeId getInodeId() const { return inodeId_; }

 private:
  std::string cacheDataId_;
  InodeId inodeId_;
};

}  // namespace kiv
