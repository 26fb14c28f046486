// Schema step 34: Recreates the create-item tracker with the parent and name; its rows are dropped, the
// trigger stays.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _34_AddParentIdAndName {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _34_AddParentIdAndName::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("DROP TABLE IF EXISTS createItemTracker");
  db.exec(
      "CREATE TABLE IF NOT EXISTS createItemTracker (     fpeId TEXT PRIMARY KEY NOT NULL,     inode INTEGER "
      "NOT NULL,     parentInodeId INTEGER NOT NULL,     name TEXT NOT NULL)");
}

}  // namespace kiv
