/*
 * Reads and writes named counters one row at a time. Both getters share one lookup that throws
 * when the key is absent, and both updates share one cached statement.
 */
#include "tarnel/database/tables/counterstable.h"

#include <string>

#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {

InodeId CountersTable::getNextId(std::string_view key) const {
  io::sqlite::stmt statement(db_, "SELECT value FROM counters WHERE key=?");
  statement.bind().text_ref(1, key);
  if (!statement.step()) {
    KIV_THROW(InvalidCountersInDBException()
              << exceptionExceptionMessage("Failed to get value for key: " + std::string(key)));
  }
  // SQLite integers are signed, so the value is cast on the way in and back here, which preserves
  // all 64 bits.
  return InodeId(static_cast<std::uint64_t>(statement.read().int64(0)));
}

InodeId CountersTable::getNextInodeId() const {
  return getNextId(nextInodeIdCounterName);
}

std::uint64_t CountersTable::getNextFileLevelEventId() const {
  const std::uint64_t value = getNextId(nextFileLevelEventIdCounterName).get();
  // The zero check belongs here and not in the shared lookup, because getNextInodeId() accepts a
  // zero.
  if (value == 0) {
    KIV_THROW(InvalidCountersInDBException() << exceptionExceptionMessage(
                  "Invalid value of 0 for " + std::string(nextFileLevelEventIdCounterName)));
  }
  return value;
}

void CountersTable::setKeyValue(std::uint64_t value, std::string_view key) {
  auto statement = setKeyValue_.use();
  statement->bind().int64(1, static_cast<std::int64_t>(value)).text_ref(2, key);
  statement->step();
}

void CountersTable::updateNextInodeId(InodeId inode) {
  setKeyValue(inode.get(), nextInodeIdCounterName);
}

void CountersTable::updateNextFileLevelEventId(std::uint64_t value) {
  setKeyValue(value, nextFileLevelEventIdCounterName);
}

}  // namespace kiv
