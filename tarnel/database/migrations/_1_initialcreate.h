// Schema step 1: Creates the first tables: the inode high-water mark, nodes, cache records and events as
// archives.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _1_InitialCreate {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _1_InitialCreate::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("CREATE TABLE IF NOT EXISTS filetree (nextInodeId INTEGER PRIMARY KEY)");
  db.exec("INSERT INTO filetree (nextInodeId) VALUES (3)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS fsnodes ( inodeId INTEGER PRIMARY KEY, isFile INTEGER, parentInodeId "
      "INTEGER, data TEXT)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS cachefiles (inodeId INTEGER PRIMARY KEY, touchSequence INTEGER, data "
      "TEXT)");
  db.exec("INSERT INTO version (version) VALUES (0)");
  db.exec("CREATE TABLE IF NOT EXISTS fles ( eventId INTEGER PRIMARY KEY, oldNode TEXT, newNode TEXT)");
}

}  // namespace kiv
