// Schema step 43: Adds the preferences table.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _43_addprefs {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _43_addprefs::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE TABLE IF NOT EXISTS preferences (key TEXT PRIMARY KEY NOT NULL, value TEXT)");
}

}  // namespace kiv
