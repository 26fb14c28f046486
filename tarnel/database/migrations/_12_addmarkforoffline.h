// Schema step 12: Adds the mark-for-offline flag.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _12_AddMarkForOffline {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _12_AddMarkForOffline::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE fsnodes ADD COLUMN markForOffline INTEGER;");
  // Files keep NULL, as the new column has no default; only folders start with an explicit 0. The
  // column has to be added before this update.
  db.exec("UPDATE fsnodes SET markForOffline=0 WHERE isFile=0");
}

}  // namespace kiv
