// Schema step 73: Adds the inodes reserved for cloud items.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Creates a table that ties each pair of kivId and itemType to one inode id.
class _73_AddFpeReservedInodeTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _73_AddFpeReservedInodeTable::alter(io::sqlite::db& db,
                                                const boost::filesystem::path& /*logsPath*/) {
  // The two constraints work both ways: a pair has one inode, and an inode belongs to one pair. An
  // existing table is kept.
  db.exec(
      "CREATE TABLE IF NOT EXISTS fpeReservedInode (kivId TEXT NOT NULL, itemType INTEGER NOT NULL, inodeId "
      "INTEGER NOT NULL, PRIMARY KEY (kivId, itemType), UNIQUE (inodeId) )");
}

}  // namespace kiv
