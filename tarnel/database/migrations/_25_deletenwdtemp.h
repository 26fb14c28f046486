// Schema step 25: Drops the cache and node rows of .nwd~ files.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _25_DeleteNWDtemp {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _25_DeleteNWDtemp::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "DELETE FROM cachefiles   WHERE inodeId IN (     SELECT inodeId FROM fsnodes WHERE     name LIKE "
      "'%.nwd~'     AND isFile=1   )");
  db.exec("DELETE FROM fsnodes WHERE   name LIKE '%.nwd~' AND   isFile=1");
}

}  // namespace kiv
