/*
 * Logs which item changed at which sync anchor and prunes the log by lists of anchors. Short lists
 * go through remove, which reuses its prepared statement while the list size stays the same; long
 * ones go through removeMany and a temporary table. Loading fills an ordered map and refreshes two
 * counters, which are not updated by inserts or removals.
 */
#include "tarnel/database/tables/fpe/workingsetsyncanchortochangeditemtable.h"

#include <boost/format.hpp>
#include <gsl/gsl>
#include <string>
#include <unordered_set>

#include "shared/logging/logtime.h"
#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

WorkingSetSyncAnchorToChangedItemTable::WorkingSetSyncAnchorToChangedItemTable(io::sqlite::db& connection)
    : db_(connection) {}

// Defined here because the header only forward-declares CachedStatement, and destroying the
// unique_ptr needs the complete type.
WorkingSetSyncAnchorToChangedItemTable::~WorkingSetSyncAnchorToChangedItemTable() = default;

void WorkingSetSyncAnchorToChangedItemTable::insert(std::uint64_t anchor, InodeId item) {
  io::sqlite::stmt statement(
      db_, "INSERT INTO workingsetsyncanchortochangeditem (syncAnchor, changedItemId) VALUES (?, ?)");
  statement.bind().int64(1, static_cast<std::int64_t>(anchor)).int64(2, item.toIpc());
  statement.step();
}

void WorkingSetSyncAnchorToChangedItemTable::remove(const std::vector<std::uint64_t>& anchors) {
  // The null check matters for a first call with an empty vector, where the size already equals
  // the initial count of 0.
  if (anchors.size() != removeCount_ || !removeStatement_) {
    // Only placeholders go into the text; the anchors themselves are bound.
    std::string placeholders;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      // Three anchors give "?, ?, ?"; none gives an empty list, which SQLite accepts and which
      // matches no row.
      placeholders += i == 0 ? "?" : ", ?";
    }
    // The old statement goes first because it views the text that the next line replaces.
    removeStatement_.reset();
    removeSql_ = (boost::format("DELETE FROM workingsetsyncanchortochangeditem WHERE syncAnchor IN (%1%)") %
                  placeholders)
                     .str();
    removeCount_ = anchors.size();
    removeStatement_ = std::make_unique<CachedStatement>(db_, removeSql_);
  }
  CachedStatement::Use statement = removeStatement_->use();
  auto binder = statement->bind();
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    // SQLite numbers parameters from 1, and narrow throws if the index does not fit.
    binder.int64(static_cast<std::uint32_t>(gsl::narrow<std::int32_t>(i + 1)),
                 static_cast<std::int64_t>(anchors[i]));
  }
  statement->step();
}

void WorkingSetSyncAnchorToChangedItemTable::removeMany(const std::vector<std::uint64_t>& anchors) {
  db_.exec("CREATE TEMP TABLE IF NOT EXISTS removedworkingsetsyncanchor (anchor INTEGER PRIMARY KEY)");
  // The temporary table lives as long as the connection, so anchors left by a call that threw are
  // cleared before new ones go in.
  db_.exec("DELETE FROM temp.removedworkingsetsyncanchor");
  {
    // The primary key with OR IGNORE absorbs repeats: 5, 5, 9 stores two rows.
    io::sqlite::stmt insert(db_,
                            "INSERT OR IGNORE INTO temp.removedworkingsetsyncanchor (anchor) VALUES (?)");
    for (const std::uint64_t anchor : anchors) {
      insert.bind().int64(1, static_cast<std::int64_t>(anchor));
      insert.step();
      insert.reset();
    }
  }
  db_.exec(
      "DELETE FROM main.workingsetsyncanchortochangeditem WHERE syncAnchor IN "
      "(SELECT anchor FROM temp.removedworkingsetsyncanchor)");
  db_.exec("DELETE FROM temp.removedworkingsetsyncanchor");
}

// Adds to the map without clearing it. Rows (1, 7), (1, 8), (2, 7), read in that order into an
// empty map, give item 7 at both anchors, with 3 rows and 2 unique items counted.
void WorkingSetSyncAnchorToChangedItemTable::deserialize(SyncAnchorToChangedItemMap& changes) {
  logging::LogTime logTime("Deserializing workingsetsyncanchortochangeditem table", __FILE__, __func__,
                           __LINE__);
  rowsAtLastLoad_ = 0;
  std::unordered_set<InodeId> items;
  io::sqlite::stmt statement(db_, "SELECT syncAnchor, changedItemId FROM workingsetsyncanchortochangeditem");
  while (statement.step()) {
    auto row = statement.read();
    const InodeId item(row.int64(1));
    changes.emplace(static_cast<std::uint64_t>(row.int64(0)), item);
    // Counted even when emplace dropped the row for a repeated anchor, so the count covers the
    // table and not the map.
    items.insert(item);
    ++rowsAtLastLoad_;
  }
  uniqueItemsAtLastLoad_ = items.size();
}

}  // namespace kiv
