// The extension instance that made each item's last change (`itemChangeFPEInstanceId`).
#pragma once

#include <string>
#include <string_view>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class ItemChangeFPEInstanceIdTable {
 public:
  explicit ItemChangeFPEInstanceIdTable(io::sqlite::db& connection)
      : db_(connection),
        insertOrReplace_(db_, "REPLACE INTO itemChangeFPEInstanceId (inodeId, fpeInstanceId) VALUES (?, ?)") {
  }

  void insertOrReplace(InodeId item, std::string_view instanceId);
  // The empty text when the item has no row.
  std::string fpeInstanceIdForInode(InodeId item) const;
  void truncate();

 private:
  io::sqlite::db& db_;
  CachedStatement insertOrReplace_;
};

}  // namespace kiv
