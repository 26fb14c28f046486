/*
 * Reads and writes one named row of a key/value table through prepared statements on a connection
 * it only borrows. The unsigned counter passes through SQLite's signed 64-bit integer by a cast
 * each way, so 2^63 and above are stored as negative numbers and come back unchanged.
 */
#include "tarnel/database/tables/fpecounterstable.h"

#include <string>

#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {

std::uint64_t FpeCountersTable::getNextWorkingSetSyncAnchor() const {
  io::sqlite::stmt statement(db_, "SELECT value FROM fpecounters WHERE key=?");
  statement.bind().text_ref(1, nextWorkingSetSyncAnchorCounterName);
  const std::string key(nextWorkingSetSyncAnchorCounterName);
  if (!statement.step()) {
    KIV_THROW(InvalidCountersInDBException()
              << exceptionExceptionMessage("Failed to get value for key: " + key));
  }
  const auto value = static_cast<std::uint64_t>(statement.read().int64(0));
  // Zero counts as damage, so a caller that gets a value back has a non-zero one.
  if (value == 0) {
    KIV_THROW(InvalidCountersInDBException() << exceptionExceptionMessage("Invalid value of 0 for " + key));
  }
  return value;
}

void FpeCountersTable::updateNextWorkingSetSyncAnchor(std::uint64_t anchor) {
  io::sqlite::stmt statement(db_, "UPDATE fpecounters SET value=? WHERE key=?");
  statement.bind()
      .int64(1, static_cast<std::int64_t>(anchor))
      .text_ref(2, nextWorkingSetSyncAnchorCounterName);
  statement.step();
}

}  // namespace kiv
