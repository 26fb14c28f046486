// Schema step 31: Adds the package flag.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _31_AddIsPackageNode {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _31_AddIsPackageNode::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Without the table there is nothing to alter, and SQLite would report an error.
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  // The default makes rows already present read 0 instead of NULL.
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN isPackageNode INTEGER DEFAULT 0");
}

}  // namespace kiv
