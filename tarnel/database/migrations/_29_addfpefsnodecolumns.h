// Schema step 29: Adds the content and metadata versions.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _29_addfpefsnodecolumns {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _29_addfpefsnodecolumns::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // SQLite cannot add a column to a missing table, hence the early return.
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  // Rows already present read NULL in both new columns, as no default is given; a second run fails
  // on the duplicate name.
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN contentVersion INTEGER");
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN metadataVersion INTEGER");
}

}  // namespace kiv
