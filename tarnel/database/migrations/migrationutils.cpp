/*
 * Answers the small questions that schema steps share: whether a table is there, what time it is,
 * and how attribute maps turn into column text and back.
 */
#include "tarnel/database/migrations/migrationutils.h"

#include <chrono>

#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/serialization.h"

namespace kiv::migrationutils {

bool fpefsnodesExists(io::sqlite::db& db) {
  io::sqlite::stmt statement(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='fpefsnodes'");
  // The query returns at most one row, so a successful step already means that the table exists.
  return statement.step();
}

std::int64_t currentTimeInSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> readXattrs(const std::string& text) {
  // The archive of the empty map, which most nodes hold, reads back as the empty map.
  static const std::string emptyArchive = writeXattrs({});
  // Both empty forms return early, without parsing an archive.
  if (text.empty() || text == emptyArchive) {
    return {};
  }
  return util::serialization::deserialize<std::map<std::string, std::string>>(text);
}

std::string writeXattrs(const std::map<std::string, std::string>& xattrs) {
  return util::serialization::serialize(xattrs);
}

}  // namespace kiv::migrationutils
