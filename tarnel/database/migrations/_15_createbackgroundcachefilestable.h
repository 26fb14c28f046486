// Schema step 15: Adds the table of background cache files.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _15_CreateBackgroundCacheFilesTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _15_CreateBackgroundCacheFilesTable::alter(io::sqlite::db& db,
                                                       const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS backgroundcachefiles ( inodeId INTEGER PRIMARY KEY NOT NULL, cacheDataId "
      "TEXT NOT NULL)");
}

}  // namespace kiv
