// Schema step 74: Marks for offline every file whose parent folder is marked.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _74_MigrateFpeMfoFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _74_MigrateFpeMfoFiles::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "UPDATE fsnodes SET markForOffline=1    WHERE isFile=1 AND parentInodeId IN (        SELECT inodeId "
      "FROM fsnodes WHERE isFile=0 AND markForOffline=1    )");
}

}  // namespace kiv
