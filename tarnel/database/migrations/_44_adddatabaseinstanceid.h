// Schema step 44: Adds the database instance id.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _44_AddDatabaseInstanceId {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _44_AddDatabaseInstanceId::alter(io::sqlite::db& db,
                                             const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE version ADD COLUMN dbInstanceId TEXT;");
}

}  // namespace kiv
