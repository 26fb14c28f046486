/*
 * Sets the nextFileLevelEventId counter back to 1 and empties fles, so restarted ids cannot
 * collide with old rows.
 */
#include "tarnel/database/migrations/_3_clearfles.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void _3_ClearFLEs::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  io::sqlite::stmt update(db, "UPDATE counters SET value=? WHERE key=?");
  update.bind().int64(1, 1).text(2, "nextFileLevelEventId");
  update.step();
  db.exec("DELETE FROM fles");
}

}  // namespace kiv
