// Schema step 72: Adds the name of the process that made an event.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _72_AddProcessNameToFles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _72_AddProcessNameToFles::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE fles ADD COLUMN processName TEXT");
}

}  // namespace kiv
