// Schema step 71: Drops a preference that is no longer read.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _71_RemoveFpeFolderRescanEnabledPreference {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _71_RemoveFpeFolderRescanEnabledPreference::alter(io::sqlite::db& db,
                                                              const boost::filesystem::path& /*logsPath*/) {
  db.exec("DELETE FROM preferences WHERE key = 'fpeFolderRescanEnabled'");
}

}  // namespace kiv
