// Schema step 62: Adds the symbolic-link flag.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Adds one column to fpefsnodes that starts at 0, not a link, for nodes already stored.
class _62_AddIsSymlinkNode {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _62_AddIsSymlinkNode::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // SQLite accepts a new NOT NULL column only with a non-null default.
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN isSymlinkNode INTEGER DEFAULT 0 NOT NULL");
}

}  // namespace kiv
