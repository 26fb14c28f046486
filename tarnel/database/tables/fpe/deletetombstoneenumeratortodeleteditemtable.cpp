/*
 * Stores pairs of enumerator and deleted item, one row each, and loads them back into a map that
 * groups the items by enumerator.
 */
#include "tarnel/database/tables/fpe/deletetombstoneenumeratortodeleteditemtable.h"

#include "shared/logging/logtime.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void DeleteTombstoneEnumeratorToDeletedItemTable::insert(std::string_view enumeratorId, InodeId deletedItem) {
  io::sqlite::stmt statement(
      db_, "INSERT INTO deletetombstoneenumeratortodeleteditem (enumeratorId, deletedItemId) VALUES (?, ?)");
  statement.bind().text_ref(1, enumeratorId).int64(2, deletedItem.toIpc());
  statement.step();
}

// Drops every row of the enumerator at once, however many items it has; an enumerator without rows
// is no error.
void DeleteTombstoneEnumeratorToDeletedItemTable::remove(std::string_view enumeratorId) {
  io::sqlite::stmt statement(db_, "DELETE FROM deletetombstoneenumeratortodeleteditem WHERE enumeratorId=?");
  statement.bind().text_ref(1, enumeratorId);
  statement.step();
}

void DeleteTombstoneEnumeratorToDeletedItemTable::truncate() {
  db_.exec("DELETE FROM deletetombstoneenumeratortodeleteditem");
}

// Adds to the map without clearing it, so entries already there stay.
void DeleteTombstoneEnumeratorToDeletedItemTable::deserialize(EnumeratorToDeletedItemsMap& deletedItems) {
  logging::LogTime logTime("Deserializing deletetombstoneenumeratortodeleteditem table", __FILE__, __func__,
                           __LINE__);
  io::sqlite::stmt statement(
      db_, "SELECT enumeratorId, deletedItemId FROM deletetombstoneenumeratortodeleteditem");
  while (statement.step()) {
    auto row = statement.read();
    // The first row of an enumerator creates its set, and the set absorbs repeats: rows (a, 5),
    // (a, 6), (a, 5) would give a the items 5 and 6.
    deletedItems[row.text(0)].insert(InodeId(row.int64(1)));
  }
}

}  // namespace kiv
