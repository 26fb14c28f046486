// Schema step 27: Adds the File Provider events' content paths.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _27_AddFpeFlesTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _27_AddFpeFlesTable::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE TABLE IF NOT EXISTS fpefles (eventId INTEGER PRIMARY KEY NOT NULL, contentPath TEXT)");
}

}  // namespace kiv
