/*
 * Extends cachefiles with an indexed age column, indexes touchSequence too, and stamps existing
 * records with the current time.
 */
#include "tarnel/database/migrations/_20_addcacheage.h"

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void _20_AddCacheAge::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE cachefiles ADD COLUMN age INTEGER;");
  db.exec("CREATE INDEX ageIndex ON cachefiles (age)");
  db.exec("CREATE INDEX touchSequenceIndex ON cachefiles (touchSequence)");
  // A dirty record counts even at size 0; a clean one with both sizes 0 keeps NULL.
  io::sqlite::stmt update(
      db,
      "UPDATE cachefiles SET age=? WHERE (size > 0) or (dirtyData = 1) or (sizeAtLastConsistentState > 0)");
  update.bind().int64(1, migrationutils::currentTimeInSeconds());
  update.step();
}

}  // namespace kiv
