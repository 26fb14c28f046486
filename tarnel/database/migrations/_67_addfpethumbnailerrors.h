// Schema step 67: Adds the thumbnail errors.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Creates a table with one row for each thumbnail error status and the inode ids it applies to.
class _67_addfpethumbnailerrors {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _67_addfpethumbnailerrors::alter(io::sqlite::db& db,
                                             const boost::filesystem::path& /*logsPath*/) {
  // As status is the key, further inodes with that status must join the existing row's text.
  db.exec(
      "CREATE TABLE fpethumbnailerrors (     status TEXT PRIMARY KEY NOT NULL,     inodeIDs TEXT NOT NULL)");
}

}  // namespace kiv
