// Brings the database file to the program's schema version by running the ordered schema
// steps, each in its own SQL transaction together with the version update; refuses files
// written by a newer program and, when told so, refuses to create a new database.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/tables/versiontable.h"

namespace kiv {

class MigrationManager {
 public:
  // Entry i produces version i+1; the entry of version 10 is empty (no schema change).
  static const std::vector<MigrationStep>& steps();
  // The newest version this program knows: the number of steps.
  static std::int32_t latestVersion();

  // All work happens here. `endVersion` defaults to the latest version; without
  // `startVersion` the version table is created if missing and the stored version read.
  MigrationManager(io::sqlite::db& db, const boost::filesystem::path& logsPath, bool freshInstallAllowed,
                   std::optional<std::int32_t> endVersion = std::nullopt,
                   std::optional<std::int32_t> startVersion = std::nullopt);

  // For the connection set-up, which refuses a file before it changes anything in it (a
  // missing file counts as version 0):
  // The stored version, read without writing anything; 0 when there is no version table.
  // SQLite errors of the read (a damaged file) propagate.
  static std::int32_t peekStoredVersion(io::sqlite::db& db);
  // Throws what construction throws for a file at `storedVersion`: a newer program's file
  // with NewVersionFoundMigrationException, a new database where none may appear with
  // FpeDomainDetectedOnNewInstallException.
  static void refuseUnusableVersion(std::int32_t storedVersion, bool freshInstallAllowed);

  // Throws FpeDomainDetectedOnNewInstallException for a fresh install that is not allowed.
  void checkIfFreshInstallAllowed(bool freshInstallAllowed);
  // Runs steps from+1 to `to`, each committed with its version; a failing step rolls back its
  // own transaction and propagates, leaving the file at the last committed version.
  void migrateDatabase(std::int32_t from, std::int32_t to);

 private:
  // The rules behind the refusals, shared by construction and refuseUnusableVersion.
  static void refuseFreshInstall(bool freshInstall, bool freshInstallAllowed);
  static void refuseNewerVersion(std::int32_t storedVersion, std::int32_t targetVersion);

  void prepareDatabase(bool freshInstallAllowed);

  const std::vector<MigrationStep>& steps_;
  std::int32_t targetVersion_;
  io::sqlite::db& db_;
  const boost::filesystem::path& logsPath_;
  VersionTable versionTable_;
  std::int32_t currentVersion_;
  bool freshInstall_;
};

}  // namespace kiv
