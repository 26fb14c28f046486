// Schema step 8: Rebuilds `fsnodes` and `fles` without their cloud-id columns, keeping the order of the
// others.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _8_RemoveKivId {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _8_RemoveKivId::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Holds the fourteen remaining columns. They are declared in full because `CREATE TABLE ... AS
  // SELECT` would carry over neither NOT NULL nor the primary key.
  db.exec(
      "CREATE TABLE fsnodesbackup (isFile INTEGER NOT NULL, parentInodeId INTEGER NOT NULL, permissionBits "
      "INTEGER NOT NULL, name TEXT NOT NULL, createdAtTimestamp INTEGER NOT NULL, modifiedAtTimestamp "
      "INTEGER NOT NULL, accessedAtTimestamp INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL, "
      "xattrs TEXT NOT NULL, fileAttributes INTEGER NOT NULL, folderFetchState INTEGER NOT NULL, "
      "conflictCopy Integer NOT NULL, inodeId INTEGER PRIMARY KEY NOT NULL)");
  // The INSERT has no column list, so values are matched by position: this SELECT must name the
  // columns in exactly the order of the CREATE TABLE above. The inode ids are copied as they are,
  // so the parentInodeId values still point at the same nodes.
  db.exec(
      "INSERT INTO fsnodesbackup SELECT isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, inodeId FROM fsnodes");
  // SQLite ignores case in table names, so this drops `fsnodes`; the name has to be free before
  // the rename.
  db.exec("DROP TABLE fsNodes");
  db.exec("ALTER TABLE fsnodesbackup RENAME TO fsnodes");
  db.exec(
      "CREATE TABLE flesbackup (eventId INTEGER PRIMARY KEY NOT NULL, oldName TEXT NOT NULL, oldVPath TEXT "
      "NOT NULL, oldType TEXT NOT NULL, oldId INTEGER NOT NULL, oldParentId INTEGER NOT NULL, oldSize "
      "INTEGER NOT NULL, oldCreatedTimestamp INTEGER NOT NULL, oldModifiedTimestamp INTEGER NOT NULL, "
      "oldIsLocked INTEGER NOT NULL, newName TEXT NOT NULL, newVPath TEXT NOT NULL, newType TEXT NOT NULL, "
      "newId INTEGER NOT NULL, newParentId INTEGER NOT NULL, newSize INTEGER NOT NULL, newCreatedTimestamp "
      "INTEGER NOT NULL, newModifiedTimestamp INTEGER NOT NULL, newIsLocked INTEGER NOT NULL)");
  // Matched by position as well: the event id, then nine old and nine new columns, nineteen in
  // all.
  db.exec(
      "INSERT INTO flesbackup SELECT eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
      "oldCreatedTimestamp, oldModifiedTimestamp, oldIsLocked, newName, newVPath, newType, newId, "
      "newParentId, newSize, newCreatedTimestamp, newModifiedTimestamp, newIsLocked FROM fles");
  db.exec("DROP TABLE fles");
  db.exec("ALTER TABLE flesbackup RENAME TO fles");
}

}  // namespace kiv
