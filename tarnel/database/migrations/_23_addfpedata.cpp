/*
 * Creates five bookkeeping tables and then seeds one counter row with the value 1. The tables may
 * already be there, as IF NOT EXISTS skips them, but fpecounters has to exist before the insert is
 * prepared.
 */
#include "tarnel/database/migrations/_23_addfpedata.h"

#include "tarnel/database/sqlite.h"
#include "tarnel/database/tables/fpecounterstable.h"

namespace kiv {

void _23_AddFpeData::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS deletetombstonefoldertoenumerator (     folderId INTEGER NOT NULL,     "
      "enumeratorId INTEGER NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS deletetombstoneenumeratortodeleteditem (     enumeratorId INTEGER NOT "
      "NULL,     "
      "deletedItemId INTEGER NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS workingsetsyncanchortochangeditem (     syncAnchor INTEGER NOT NULL,     "
      "changedItemId INTEGER NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS fpefsnodes (     inodeId INTEGER PRIMARY KEY,     version INTEGER NOT "
      "NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS fpecounters (     key TEXT PRIMARY KEY,     value INTEGER)");
  // Unlike the creates, this plain INSERT cannot be repeated: key is the primary key, so a second
  // row with this name violates it.
  io::sqlite::stmt insert(db, "INSERT INTO fpecounters (key, value) VALUES (?, ?)");
  insert.bind().text(1, FpeCountersTable::nextWorkingSetSyncAnchorCounterName).int64(2, 1);
  insert.step();
}

}  // namespace kiv
