/*
 * Indexes nodes by parent, then adds a last-used time and stamps the folders.
 */
#include "tarnel/database/migrations/_9_addlastusedtime.h"

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void _9_AddLastUsedTime::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE INDEX parentInodeIdIndex ON fsnodes (parentInodeId)");
  db.exec("ALTER TABLE fsnodes ADD COLUMN lastUsedTime INTEGER;");
  // Files keep NULL, as the new column has no default; all folders share one time.
  io::sqlite::stmt update(db, "UPDATE fsnodes SET lastUsedTime=? WHERE isFile=0");
  update.bind().int64(1, migrationutils::currentTimeInSeconds());
  update.step();
}

}  // namespace kiv
