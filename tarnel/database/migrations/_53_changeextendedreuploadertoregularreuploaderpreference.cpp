/*
 * Merges two rows of the preferences table into one and then deletes the extended key. An extended
 * "1" overrides whatever the regular key holds, an extended "0" only fills in a missing regular
 * value, and other text is dropped.
 */
#include "tarnel/database/migrations/_53_changeextendedreuploadertoregularreuploaderpreference.h"

#include <optional>
#include <string>

#include "tarnel/database/sqlite.h"

namespace kiv {

namespace {
// Keeps a missing row (nullopt) apart from a stored "0"; the merge below depends on that
// difference.
std::optional<std::string> readValue(io::sqlite::stmt& select) {
  if (!select.step()) {
    return std::nullopt;
  }
  return select.read().text(0);
}
}  // namespace

void _53_ChangeExtendedReuploaderToRegularReuploaderPreference::alter(
    io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  io::sqlite::stmt selectRegular(db, "SELECT value FROM preferences where key = 'reuploaderDetected'");
  io::sqlite::stmt selectExtended(db,
                                  "SELECT value FROM preferences where key = 'extendedReuploaderDetected'");
  const std::optional<std::string> regular = readValue(selectRegular);
  const std::optional<std::string> extended = readValue(selectExtended);
  if (!extended) {
    return;
  }
  if (*extended == "1") {
    // The regular key may already exist, for example with "0", so a conflict turns the insert into
    // an update.
    db.exec(
        "INSERT INTO preferences (key, value) VALUES ('reuploaderDetected', '1')     ON CONFLICT (key) DO "
        "UPDATE SET "
        "value = excluded.value");
  } else if (*extended == "0" && !regular) {
    db.exec("INSERT INTO preferences (key, value) VALUES ('reuploaderDetected', '0') ");
  }
  db.exec("DELETE FROM preferences WHERE key = 'extendedReuploaderDetected'");
}

}  // namespace kiv
