/*
 * Turns the report of SQLite's integrity check into a yes or no, rebuilds the indexes once on a
 * no, and lets the second check alone decide between returning and throwing.
 */
#include "tarnel/database/databaseintegritychecker.h"

#include <sqlite3.h>

#include "shared/logging/log.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

bool DatabaseIntegrityChecker::ensureIntegrity() {
  // Stays on for the connection's life: every later b-tree page read checks its cell sizes.
  db_.exec("PRAGMA cell_size_check=ON");
  if (!isCorrupt()) {
    KIV_LOG_INFO << "DB Integrity Check Passed";
    return false;
  }
  recover();
  if (!isCorrupt()) {
    return true;
  }
  KIV_THROW(DatabaseCorruptException() << exceptionExceptionMessage("Database is Corrupt"));
}

bool DatabaseIntegrityChecker::isCorrupt() {
  try {
    io::sqlite::stmt statement(db_, "PRAGMA integrity_check");
    if (!statement.step()) {
      return true;
    }
    // A sound file gives the single row "ok", a damaged one a row per problem, so the first row
    // settles the verdict and the log names only the first problem.
    const std::string report = statement.read().text(0);
    if (report == "ok") {
      return false;
    }
    KIV_LOG_WARNING << "DB Integrity Failed with: " << report;
    return true;
  } catch (const io::sqlite::error& e) {
    if (e.code == SQLITE_CORRUPT) {
      KIV_LOG_WARNING << "DB Integrity Failed with SQLITE_CORRUPT";
      return true;
    }
    if (e.code == SQLITE_NOTADB) {
      KIV_LOG_WARNING << "DB Integrity Failed with SQLITE_NOTADB";
      return true;
    }
    throw;
  }
}

// REINDEX rebuilds indexes from the table rows, so it cannot mend damaged rows themselves.
// Swallowing its errors hides nothing, since ensureIntegrity checks again afterwards.
void DatabaseIntegrityChecker::recover() noexcept {
  try {
    KIV_LOG_INFO << "Starting DB Recovery";
    db_.exec("REINDEX");
    KIV_LOG_INFO << "Finished DB Recovery";
  } catch (...) {
    KIV_LOG_WARNING << "DB Recovery Failed with: " << currentExceptionDiagnosticInformation();
  }
}

}  // namespace kiv
