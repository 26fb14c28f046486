/*
 * Keeps the schema version and the instance id in one table. The updates have no WHERE clause and
 * the reads take the first row they get, so the class counts on the table holding at most one row.
 */
#include "tarnel/database/tables/versiontable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void VersionTable::createVersionTable() {
  // An existing table is left as it is. A new one has no row yet and no dbInstanceId column, which
  // the two id methods need.
  db_.exec("CREATE TABLE IF NOT EXISTS version (version INTEGER PRIMARY KEY)");
}

std::int32_t VersionTable::getVersion() const {
  io::sqlite::stmt statement(db_, "SELECT version FROM version LIMIT 1");
  return statement.step() ? statement.read().int32(0) : 0;
}

void VersionTable::updateVersion(std::int32_t version) {
  io::sqlite::stmt statement(db_, "UPDATE version SET version=?");
  statement.bind().int32(1, version);
  statement.step();
}

std::optional<std::string> VersionTable::getDatabaseInstanceIdString() const {
  io::sqlite::stmt statement(db_, "SELECT dbInstanceId FROM version LIMIT 1");
  if (!statement.step()) {
    return std::nullopt;
  }
  std::string id = statement.read().text(0);
  if (id.empty()) {
    return std::nullopt;
  }
  return id;
}

void VersionTable::updateDatabaseInstanceId(std::string_view id) {
  io::sqlite::stmt statement(db_, "UPDATE version SET dbInstanceId=?");
  statement.bind().text(1, id);
  statement.step();
}

}  // namespace kiv
