// Schema step 26: Adds the cache files' link and clone ids.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _26_AddFpeCacheFilesInfoTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _26_AddFpeCacheFilesInfoTable::alter(io::sqlite::db& db,
                                                 const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS fpecachefilesinfotable ( inodeId INTEGER PRIMARY KEY NOT NULL, "
      "hardLinkDataId TEXT, cloneFileDataId TEXT )");
}

}  // namespace kiv
