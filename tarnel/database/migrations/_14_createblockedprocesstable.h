// Schema step 14: Adds the table of banned process names.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _14_CreateBlockedProcessTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _14_CreateBlockedProcessTable::alter(io::sqlite::db& db,
                                                 const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE TABLE IF NOT EXISTS blockedprocesses ( processName TEXT PRIMARY KEY)");
}

}  // namespace kiv
