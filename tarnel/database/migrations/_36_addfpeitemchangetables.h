// Schema step 36: Adds the per-item records of the extension's operations and the extension instance tracker.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _36_addfpeitemchangetables {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _36_addfpeitemchangetables::alter(io::sqlite::db& db,
                                              const boost::filesystem::path& /*logsPath*/) {
  // None of these four creates has IF NOT EXISTS, so a second run fails here. This table is keyed
  // by event, so one inodeId may occur in several rows; the next two are keyed by inodeId and hold
  // at most one row per node.
  db.exec(
      "CREATE TABLE itemChangeFLEMapping (     fleEventId INTEGER PRIMARY KEY NOT NULL,     inodeId INTEGER "
      "NOT NULL,     fleProcessedInEngine INTEGER NOT NULL,     fleInodeId INTEGER NOT NULL,     "
      "operationType INTEGER NOT NULL,     oldParentInodeId INTEGER NULL,     processingDone INTEGER NOT "
      "NULL)");
  db.exec(
      "CREATE TABLE itemChangeFPEInstanceId (     inodeId INTEGER PRIMARY KEY NOT NULL,     fpeInstanceId "
      "TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE itemChangeFPEOperationType (     inodeId INTEGER PRIMARY KEY NOT NULL,     operationType "
      "INTEGER NOT NULL)");
  // Holds one row at most: a second with id 1 breaks the primary key, and id 2 fails the CHECK.
  db.exec(
      "CREATE TABLE fpeInstanceTracker (     singleRowConstraintId INTEGER PRIMARY KEY NOT NULL DEFAULT 1,   "
      "  instanceId TEXT NOT NULL,     CONSTRAINT onerow CHECK(singleRowConstraintId=1))");
}

}  // namespace kiv
