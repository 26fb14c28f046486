/*
 * Tracks events through two flags, one set when the sync application has processed the event and
 * one when the engine has. An entry starts with insert, each side then marks it by event id in
 * either order, and removeProcessedEntries deletes it once both flags are set. Marking never
 * deletes, so the removal has to be called separately for the item.
 */
#include "tarnel/database/tables/fpe/itemchangeflemappingtable.h"

#include "shared/logging/log.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

ItemChangeFleMappingTable::ItemChangeFleMappingTable(io::sqlite::db& connection)
    : db_(connection),
      insert_(db_,
              "INSERT INTO itemChangeFLEMapping (inodeId, fleEventId, fleProcessedInEngine, "
              "fleInodeId, operationType, oldParentInodeId, processingDone) VALUES (?, ?, ?, ?, ?, "
              "?, ?)"),
      getMappings_(db_,
                   "SELECT inodeId, fleEventId, fleProcessedInEngine, fleInodeId, operationType, "
                   "oldParentInodeId, processingDone FROM itemChangeFLEMapping WHERE inodeId=?"),
      removeProcessedEntries_(db_,
                              "DELETE FROM itemChangeFLEMapping WHERE inodeId=? AND fleProcessedInEngine=1 "
                              "AND processingDone=1") {}

void ItemChangeFleMappingTable::insert(const ItemChangeFleMappingEntry& entry) {
  auto statement = insert_.use();
  auto binder = statement->bind();
  binder.int64(1, entry.inodeId.toIpc())
      .int64(2, entry.fleEventId)
      .int32(3, entry.fleProcessedInEngine ? 1 : 0)
      .int64(4, entry.fleInodeId.toIpc())
      .int32(5, static_cast<std::int32_t>(entry.operationType));
  if (entry.oldParentInodeId) {
    binder.int64(6, entry.oldParentInodeId->toIpc());
  } else {
    // SQLite keeps bound values when a statement is reset, so NULL is bound explicitly rather than
    // relying on the state left by an earlier use.
    binder.null(6);
  }
  binder.int32(7, entry.processingDone ? 1 : 0);
  statement->step();
}

// The query has no ORDER BY, so callers should not build on the order of the entries.
std::vector<ItemChangeFleMappingEntry> ItemChangeFleMappingTable::getMappings(InodeId inodeId) const {
  auto statement = getMappings_.use();
  statement->bind().int64(1, inodeId.toIpc());
  std::vector<ItemChangeFleMappingEntry> entries;
  while (statement->step()) {
    auto row = statement->read();
    ItemChangeFleMappingEntry entry;
    entry.inodeId = InodeId(row.int64(0));
    entry.fleEventId = row.int64(1);
    entry.fleProcessedInEngine = row.int64(2) != 0;
    entry.fleInodeId = InodeId(row.int64(3));
    entry.operationType = static_cast<FleOperationType>(row.int32(4));
    // NULL is checked first to keep "no old parent" apart from a parent whose inode number is 0.
    if (!row.isNull(5)) {
      entry.oldParentInodeId = InodeId(row.int64(5));
    }
    entry.processingDone = row.int64(6) != 0;
    entries.push_back(entry);
  }
  return entries;
}

std::set<InodeId> ItemChangeFleMappingTable::markFleProcessedInEngine(
    const std::vector<std::int64_t>& eventIds) {
  std::set<InodeId> items;
  io::sqlite::stmt update(db_, "UPDATE itemChangeFLEMapping SET fleProcessedInEngine=1 WHERE fleEventId= ?;");
  io::sqlite::stmt select(db_, "SELECT inodeId From itemChangeFLEMapping WHERE fleEventId=?");
  for (const std::int64_t eventId : eventIds) {
    // Both statements serve every event of the loop, so each is reset before it is bound and
    // stepped again.
    update.reset();
    select.reset();
    update.bind().int64(1, eventId);
    // An update that matches no row succeeds silently, which is why the select below decides
    // whether the event is known.
    update.step();
    select.bind().int64(1, eventId);
    // One step is enough, as an event has at most one entry. The item is returned even if its flag
    // was already set.
    if (select.step()) {
      items.insert(InodeId(select.read().int64(0)));
    } else {
      KIV_LOG_INFO << "unknown FLE " << eventId << " processed by Engine";
    }
  }
  return items;
}

// Sets only the engine's flag. Unlike its counterpart above, it does not report an event that has
// no entry.
void ItemChangeFleMappingTable::markFleProcessedInTarnel(std::int64_t eventId) {
  io::sqlite::stmt statement(db_, "UPDATE itemChangeFLEMapping SET processingDone=1 WHERE fleEventId=?");
  statement.bind().int64(1, eventId);
  statement.step();
}

void ItemChangeFleMappingTable::removeProcessedEntries(InodeId inodeId) {
  auto statement = removeProcessedEntries_.use();
  statement->bind().int64(1, inodeId.toIpc());
  statement->step();
}

}  // namespace kiv
