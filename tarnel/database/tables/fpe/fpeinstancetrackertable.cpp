/*
 * Keeps the id of a single extension instance by emptying the table before each insert.
 */
#include "tarnel/database/tables/fpe/fpeinstancetrackertable.h"

#include "shared/logging/logtime.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void FpeInstanceTrackerTable::insert(std::string_view instanceId) {
  // Must run before the insert, or older rows would remain and the load, which takes the first row
  // without any ordering, could return one of them.
  db_.exec("DELETE FROM fpeInstanceTracker");
  io::sqlite::stmt statement(db_, "INSERT INTO fpeInstanceTracker (instanceId) VALUES (?)");
  statement.bind().text_ref(1, instanceId);
  statement.step();
}

void FpeInstanceTrackerTable::deserialize(std::string& instanceId) {
  logging::LogTime logTime("Deserializing fpeInstanceTracker table", __FILE__, __func__, __LINE__);
  io::sqlite::stmt statement(db_, "SELECT instanceId FROM fpeInstanceTracker");
  instanceId = statement.step() ? statement.read().text(0) : std::string();
}

}  // namespace kiv
