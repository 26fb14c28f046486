// Schema step 39: Adds the remote-rename flag.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Adds one column to fpefsnodes, and leaves a database without that table as it is.
class _39_AddIsLastRenameOrMoveRemote {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _39_AddIsLastRenameOrMoveRemote::alter(io::sqlite::db& db,
                                                   const boost::filesystem::path& /*logsPath*/) {
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  // SQLite gives existing rows the default, so nodes stored before this step read as 1.
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN isLastRenameOrMoveRemote INTEGER default 1");
}

}  // namespace kiv
