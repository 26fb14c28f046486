// Schema step 70: Adds the events' ancestor ids.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Adds two text columns to fles for an event's old and new ancestor ids.
class _70_AddAncestorIdsToFles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _70_AddAncestorIdsToFles::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // SQLite adds one column per ALTER TABLE, and NOT NULL needs a non-null default, which existing
  // events take.
  db.exec("ALTER TABLE fles ADD COLUMN oldAncestorIds TEXT DEFAULT '' NOT NULL");
  db.exec("ALTER TABLE fles ADD COLUMN newAncestorIds TEXT DEFAULT '' NOT NULL");
}

}  // namespace kiv
