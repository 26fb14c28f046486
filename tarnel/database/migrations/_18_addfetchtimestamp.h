// Schema step 18: Adds the folders' fetch time.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _18_AddFetchTimestamp {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _18_AddFetchTimestamp::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE fsnodes ADD COLUMN folderFetchTimestamp INTEGER DEFAULT 0 NOT NULL;");
}

}  // namespace kiv
