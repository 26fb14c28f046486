/*
 * Looks up, adds and deletes inode reservations. A reservation can be found from either side: by
 * cloud id and item type, or by the inode itself.
 */
#include "tarnel/database/tables/fpe/fpereservedinodetable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

// Both parts of the key are needed, because the same id under another item type is a separate
// reservation.
std::optional<InodeId> FpeReservedInodeTable::get(std::string_view kivId, ItemType::type itemType) const {
  io::sqlite::stmt statement(db_, "SELECT inodeId FROM fpeReservedInode WHERE kivId=? AND itemType=?");
  statement.bind().text_ref(1, kivId).int32(2, static_cast<std::int32_t>(itemType));
  if (!statement.step()) {
    return std::nullopt;
  }
  return InodeId(statement.read().int64(0));
}

std::optional<FpeReservedInodeEntry> FpeReservedInodeTable::get(InodeId inodeId) const {
  io::sqlite::stmt statement(db_, "SELECT kivId, itemType, inodeId FROM fpeReservedInode WHERE inodeId=?");
  statement.bind().int64(1, inodeId.toIpc());
  if (!statement.step()) {
    return std::nullopt;
  }
  auto row = statement.read();
  // The item type comes back by a plain cast from the number that insert stored, so renumbering
  // the enum would change what existing rows mean.
  return FpeReservedInodeEntry{row.text(0), static_cast<ItemType::type>(row.int32(1)), InodeId(row.int64(2))};
}

void FpeReservedInodeTable::insert(std::string_view kivId, ItemType::type itemType, InodeId inodeId) {
  io::sqlite::stmt statement(db_, "INSERT INTO fpeReservedInode (kivId, itemType, inodeId) VALUES (?, ?, ?)");
  statement.bind().text_ref(1, kivId).int32(2, static_cast<std::int32_t>(itemType)).int64(3, inodeId.toIpc());
  statement.step();
}

// Frees the cloud id and type for a new reservation as well; an inode without a row is left as it
// is.
void FpeReservedInodeTable::remove(InodeId inodeId) {
  io::sqlite::stmt statement(db_, "DELETE FROM fpeReservedInode WHERE inodeId=?");
  statement.bind().int64(1, inodeId.toIpc());
  statement.step();
}

}  // namespace kiv
