// Schema step 56: Adds the reimport time stamps.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

// Creates a table that holds one integer timestamp for each reimport event.
class _56_addfpereimporttimestamptracker {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _56_addfpereimporttimestamptracker::alter(io::sqlite::db& db,
                                                      const boost::filesystem::path& /*logsPath*/) {
  // The primary key allows one row per event, so a repeated event must replace its row. A table of
  // this name must not exist yet.
  db.exec(
      "CREATE TABLE fpereimporttimestamptracker (     reimport_event TEXT PRIMARY KEY NOT NULL,     "
      "timestamp INTEGER NOT NULL)");
}

}  // namespace kiv
