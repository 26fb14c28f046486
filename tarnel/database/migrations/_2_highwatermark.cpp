/*
 * Carries the inode counter over from filetree to counters, starts event numbering at 1, empties
 * fles and drops filetree.
 */
#include "tarnel/database/migrations/_2_highwatermark.h"

#include <cstdint>

#include "tarnel/database/sqlite.h"

namespace kiv {

void _2_HighWaterMark::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Used when filetree has no row.
  std::int64_t nextInodeId = 3;
  {
    // The block closes this read before filetree is dropped; SQLite refuses to drop a table while
    // a statement is still reading it.
    io::sqlite::stmt select(db, "SELECT nextInodeId FROM filetree LIMIT 1");
    if (select.step()) {
      nextInodeId = select.read().int64(0);
    }
  }
  db.exec("CREATE TABLE IF NOT EXISTS counters (key TEXT PRIMARY KEY, value INTEGER)");
  {
    io::sqlite::stmt insert(db, "INSERT INTO counters (key, value) VALUES (?, ?)");
    insert.bind().text(1, "nextInodeId").int64(2, nextInodeId);
    insert.step();
  }
  {
    io::sqlite::stmt insert(db, "INSERT INTO counters (key, value) VALUES (?, ?)");
    insert.bind().text(1, "nextFileLevelEventId").int64(2, 1);
    insert.step();
  }
  db.exec("DELETE FROM fles");
  db.exec("DROP TABLE IF EXISTS filetree");
}

}  // namespace kiv
