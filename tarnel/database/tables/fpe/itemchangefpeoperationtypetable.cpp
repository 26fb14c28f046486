/*
 * Records the latest operation of each item, with or without a system id, and reads the two values
 * back separately.
 */
#include "tarnel/database/tables/fpe/itemchangefpeoperationtypetable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void ItemChangeFPEOperationTypeTable::update(InodeId item, FpeOperationType operation) {
  auto statement = update_.use();
  statement->bind().int64(1, item.toIpc()).int32(2, static_cast<std::int32_t>(operation));
  statement->step();
}

// Sets both values in one row. After a creation stored with id x, an edit through the other
// overload leaves Edit as the operation and the empty text as the id.
void ItemChangeFPEOperationTypeTable::update(InodeId item, std::string_view systemId,
                                             FpeOperationType operation) {
  auto statement = updateWithSystemId_.use();
  statement->bind()
      .int64(1, item.toIpc())
      .int32(2, static_cast<std::int32_t>(operation))
      .text_ref(3, systemId);
  statement->step();
}

std::optional<FpeOperationType> ItemChangeFPEOperationTypeTable::getFpeOperationType(InodeId item) const {
  io::sqlite::stmt statement(db_, "SELECT operationType FROM itemChangeFPEOperationType WHERE inodeId=?");
  statement.bind().int64(1, item.toIpc());
  if (!statement.step()) {
    return std::nullopt;
  }
  // Cast without a range check, so the enum's numbers must stay stable for rows already stored.
  return static_cast<FpeOperationType>(statement.read().int32(0));
}

// The optional tells only whether the item has a row; callers must also test the text for
// emptiness to know whether there is an id.
std::optional<std::string> ItemChangeFPEOperationTypeTable::getSystemId(InodeId item) const {
  io::sqlite::stmt statement(db_, "SELECT systemId FROM itemChangeFPEOperationType WHERE inodeId=?");
  statement.bind().int64(1, item.toIpc());
  if (!statement.step()) {
    return std::nullopt;
  }
  return statement.read().text(0);
}

}  // namespace kiv
