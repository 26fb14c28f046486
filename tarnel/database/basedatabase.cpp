#include "tarnel/database/basedatabase.h"

#include <sqlite3.h>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <optional>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/database/databaseintegritychecker.h"
#include "tarnel/database/fpemigrationmanager.h"
#include "tarnel/exception/exceptionreporting.h"
#include "tarnel/exitsignal/exitsignal.h"
#include "tarnel/util/systemclock.h"

namespace kiv {

namespace {

constexpr std::int64_t kBusyWaitMicroseconds = 30000000;
constexpr int kChunkSizeBytes = 1048576;

// The folder must exist before SQLite can create the file in it.
std::string createFolderFor(const boost::filesystem::path& databasePath) {
  if (databasePath.has_parent_path()) {
    boost::filesystem::create_directories(databasePath.parent_path());
  }
  return databasePath.string();
}

}  // namespace

BaseDatabase::BaseDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                           const boost::filesystem::path& databasePath,
                           const boost::filesystem::path& logsPath, const SystemClock& clock,
                           bool freshInstallAllowed, const ExitSignal& exitSignal, std::mutex& engineMutex)
    : db_(createFolderFor(databasePath), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
      databasePath_(setUp(databasePath, logsPath, clock, freshInstallAllowed, exitSignal)),
      engineMutex_(engineMutex),
      counters_(db_),
      preferences_(db_),
      counterMaintainer_(std::move(counterMaintainer)) {}

BaseDatabase::~BaseDatabase() {
  close();
}

std::string BaseDatabase::setUp(const boost::filesystem::path& databasePath,
                                const boost::filesystem::path& logsPath, const SystemClock& clock,
                                bool freshInstallAllowed, const ExitSignal& exitSignal) {
  const bool configured = setUpDbWithWait(clock, exitSignal, true);
  DatabaseIntegrityChecker(db_).ensureIntegrity();
  if (!configured) {
    setUpDbWithWait(clock, exitSignal, false);
  }
  MigrationManager(db_, logsPath, freshInstallAllowed);
  db_.exec("PRAGMA wal_checkpoint(FULL)");
  return databasePath.string();
}

bool BaseDatabase::setUpDbWithWait(const SystemClock& clock, const ExitSignal& exitSignal,
                                   bool leaveDamageToIntegrityCheck) {
  std::optional<std::int64_t> firstBusySeconds;
  for (;;) {
    try {
      db_.exec("PRAGMA locking_mode=EXCLUSIVE");
      db_.exec("PRAGMA journal_mode = WAL");
      db_.exec("PRAGMA synchronous = FULL");
      int chunkSize = kChunkSizeBytes;
      const int result = sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &chunkSize);
      if (result != SQLITE_OK) {
        LOG_WARNING << "Failed to set chunk size with error: " << result;
      }
      return true;
    } catch (const io::sqlite::error& e) {
      if (leaveDamageToIntegrityCheck && (e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB)) {
        // A damaged file is the integrity check's to judge (and to refuse as corrupt).
        LOG_WARNING << "Database set-up failed with " << e.what() << "; checking integrity first";
        return false;
      }
      if (e.code != SQLITE_BUSY) {
        throw;
      }
      const std::int64_t now = clock.now();
      if (!firstBusySeconds) {
        firstBusySeconds = now;
      }
      if ((now - *firstBusySeconds) * 1000000 > kBusyWaitMicroseconds || exitSignal.isExitTriggered()) {
        throw;
      }
      clock.sleepFor(boost::chrono::milliseconds(100));
    }
  }
}

void BaseDatabase::close() {
  if (db_.handle() == nullptr) {
    return;
  }
  try {
    db_.exec("PRAGMA checkpoint_fullfsync=1");
    db_.exec("PRAGMA wal_checkpoint(FULL)");
  } catch (const io::sqlite::error&) {
    LOG_WARNING << "Database flush failed with " << currentExceptionDiagnosticInformation();
  }
  db_.close();
}

void BaseDatabase::setPreference(std::string_view key, std::string_view value) {
  preferences_.setKeyValue(key, value);
}

void BaseDatabase::setPreference(std::string_view key, bool value) {
  preferences_.setKeyValue(key, value);
}

std::string BaseDatabase::getPreference(std::string_view key, std::string_view defaultValue) const {
  return preferences_.getValue(key, defaultValue);
}

bool BaseDatabase::getPreference(std::string_view key, bool defaultValue) const {
  return preferences_.getValue(key, defaultValue);
}

std::optional<bool> BaseDatabase::getPreference(std::string_view key) const {
  return preferences_.getValue(key);
}

int BaseDatabase::getSQLiteRuntimeLimit(int limitId) const {
  return sqlite3_limit(db_.handle(), limitId, -1);
}

}  // namespace kiv
