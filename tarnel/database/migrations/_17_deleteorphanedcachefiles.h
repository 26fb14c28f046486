// Schema step 17: Drops cache rows whose node is gone.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _17_DeleteOrphanedCacheFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _17_DeleteOrphanedCacheFiles::alter(io::sqlite::db& db,
                                                const boost::filesystem::path& /*logsPath*/) {
  db.exec("DELETE FROM cachefiles WHERE  inodeId NOT IN (SELECT inodeId FROM fsnodes)");
}

}  // namespace kiv
