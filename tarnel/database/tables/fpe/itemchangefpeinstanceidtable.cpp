/*
 * Keeps one instance id per item, where a newer one takes the place of the older.
 */
#include "tarnel/database/tables/fpe/itemchangefpeinstanceidtable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void ItemChangeFPEInstanceIdTable::insertOrReplace(InodeId item, std::string_view instanceId) {
  auto statement = insertOrReplace_.use();
  statement->bind().int64(1, item.toIpc()).text_ref(2, instanceId);
  statement->step();
}

// An item without a row and an item stored with an empty id give the same result, so callers
// cannot tell them apart.
std::string ItemChangeFPEInstanceIdTable::fpeInstanceIdForInode(InodeId item) const {
  io::sqlite::stmt statement(db_, "SELECT fpeInstanceId FROM itemChangeFPEInstanceId WHERE inodeId=?");
  statement.bind().int64(1, item.toIpc());
  return statement.step() ? statement.read().text(0) : std::string();
}

void ItemChangeFPEInstanceIdTable::truncate() {
  db_.exec("DELETE FROM itemChangeFPEInstanceId");
}

}  // namespace kiv
