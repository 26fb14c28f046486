// Schema step 19: Adds the legacy package root of a node.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _19_AddPackageRoot {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _19_AddPackageRoot::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE fsnodes ADD COLUMN packageRoot INTEGER DEFAULT 0 NOT NULL;");
}

}  // namespace kiv
