// The data files of background downloads (`backgroundcachefiles`), kept so that the start-up
// can remove what an earlier run left behind.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

class BackgroundCacheFileInfo;

namespace io::sqlite {
class db;
}

class BackgroundCacheFilesTable {
 public:
  explicit BackgroundCacheFilesTable(io::sqlite::db& connection) : db_(connection) {}

  void insert(InodeId inodeId, std::string_view cacheDataId);
  void update(InodeId inodeId, std::string_view cacheDataId);
  void remove(InodeId inodeId);
  // In row order.
  std::vector<std::shared_ptr<BackgroundCacheFileInfo>> getBackgroundCacheFiles() const;

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
