/*
 * Writes one row per folder and enumerator, deletes by enumerator alone, and loads the rows
 * grouped by folder.
 */
#include "tarnel/database/tables/fpe/deletetombstonefoldertoenumeratortable.h"

#include "shared/logging/logtime.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void DeleteTombstoneFolderToEnumeratorTable::insert(InodeId folder, std::string_view enumeratorId) {
  io::sqlite::stmt statement(
      db_, "INSERT INTO deletetombstonefoldertoenumerator (folderId, enumeratorId) VALUES (?, ?)");
  statement.bind().int64(1, folder.toIpc()).text_ref(2, enumeratorId);
  statement.step();
}

// Matches on the enumerator only, so the rows of other enumerators on the same folders stay.
void DeleteTombstoneFolderToEnumeratorTable::remove(std::string_view enumeratorId) {
  io::sqlite::stmt statement(db_, "DELETE FROM deletetombstonefoldertoenumerator WHERE enumeratorId=?");
  statement.bind().text_ref(1, enumeratorId);
  statement.step();
}

void DeleteTombstoneFolderToEnumeratorTable::truncate() {
  db_.exec("DELETE FROM deletetombstonefoldertoenumerator");
}

// Merges the rows into the map without clearing it. Keys come only from rows, so a folder whose
// last enumerator was removed is not added at all.
void DeleteTombstoneFolderToEnumeratorTable::deserialize(FolderToEnumeratorsMap& folders) {
  logging::LogTime logTime("Deserializing deletetombstonefoldertoenumerator table", __FILE__, __func__,
                           __LINE__);
  io::sqlite::stmt statement(db_, "SELECT folderId, enumeratorId FROM deletetombstonefoldertoenumerator");
  while (statement.step()) {
    auto row = statement.read();
    // Rows (4, a), (4, b), (4, a) give folder 4 the set of a and b.
    folders[InodeId(row.int64(0))].insert(row.text(1));
  }
}

}  // namespace kiv
