// Schema step 30: Adds the tracker of items created by the extension, emptied per node on delete.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _30_addcreateitemtracker {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _30_addcreateitemtracker::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE TABLE IF NOT EXISTS createItemTracker (fpeId STRING PRIMARY KEY NOT NULL, inode INTEGER)");
  db.exec(
      "CREATE TRIGGER IF NOT EXISTS createItemTrackerCleanup AFTER DELETE ON fsnodes BEGIN DELETE FROM "
      "createItemTracker WHERE inode = old.inodeId; END");
}

}  // namespace kiv
