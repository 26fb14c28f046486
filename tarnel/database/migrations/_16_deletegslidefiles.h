// Schema step 16: Drops the cache and node rows of .gslide and .gslides files (no events: they simply leave
// the tree).
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _16_DeleteGSlideFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _16_DeleteGSlideFiles::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "DELETE FROM cachefiles   WHERE inodeId IN (     SELECT inodeId FROM fsnodes WHERE     (name LIKE "
      "'%.gslide' OR name LIKE '%.gslides')     AND isFile=1   )");
  db.exec("DELETE FROM fsnodes WHERE   (name LIKE '%.gslide' OR name LIKE '%.gslides') AND   isFile=1");
}

}  // namespace kiv
