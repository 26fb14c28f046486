// Schema step 28: Renames the node's File Provider version to its sync anchor.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _28_renameVersionColumnToSyncAnchorInFpefsnodes {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _28_renameVersionColumnToSyncAnchorInFpefsnodes::alter(
    io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  db.exec("ALTER TABLE fpefsnodes RENAME COLUMN 'version' TO 'syncAnchor'");
}

}  // namespace kiv
