// Schema step 35: Adds the remote-content-change flag, NULL until the start-up fix-up fills it.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _35_AddIsLastContentChangeRemote {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _35_AddIsLastContentChangeRemote::alter(io::sqlite::db& db,
                                                    const boost::filesystem::path& /*logsPath*/) {
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN isLastContentChangeRemote INTEGER");
}

}  // namespace kiv
