// Schema step 33: Recreates the delete-tombstone tables with text enumerator ids; their rows are dropped.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _33_ChangeEnumeratorIdToText {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _33_ChangeEnumeratorIdToText::alter(io::sqlite::db& db,
                                                const boost::filesystem::path& /*logsPath*/) {
  // Both tables must go first: IF NOT EXISTS below would otherwise keep the old ones with their
  // INTEGER column, and SQLite's ALTER TABLE cannot change a column's type.
  db.exec("DROP TABLE IF EXISTS deletetombstonefoldertoenumerator");
  db.exec("DROP TABLE IF EXISTS deletetombstoneenumeratortodeleteditem");
  // TEXT keeps an id as written, whereas an INTEGER column would turn the text 007 into the number
  // 7.
  db.exec(
      "CREATE TABLE IF NOT EXISTS deletetombstonefoldertoenumerator (     folderId INTEGER NOT NULL,     "
      "enumeratorId TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS deletetombstoneenumeratortodeleteditem (     enumeratorId TEXT NOT NULL,   "
      "  deletedItemId INTEGER NOT NULL)");
}

}  // namespace kiv
