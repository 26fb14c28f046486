// For the table tests only: a database file at the newest schema in a temporary folder with a
// raw connection on it, and rows of `fsnodes` and `fpefsnodes` written as SQL.
#pragma once

#include <sqlite3.h>

#include <string>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/sqlite.h"
#include "testing/support/testsupport.h"

namespace kiv::dbtest {

class NewestSchemaDatabase {
 public:
  NewestSchemaDatabase() : path_(create(dir_)), db_(path_, SQLITE_OPEN_READWRITE) {
    db_.exec("PRAGMA synchronous = OFF");  // no durability needed; keeps the tests quick
  }

  io::sqlite::db& db() { return db_; }
  const std::string& path() const { return path_; }
  const kiv::test::TempDir& dir() const { return dir_; }

  void exec(const std::string& script) { execScript(db_, script); }

 private:
  static std::string create(const kiv::test::TempDir& dir) {
    const std::string path = (dir / "tarnelfs.db").string();
    createAtVersion(path, 74);
    return path;
  }

  kiv::test::TempDir dir_;
  std::string path_;
  io::sqlite::db db_;
};

// An `fsnodes` row named "n<inode>" with zero times and no extended attributes; `extra` is
// appended to the column list and `extraValues` to the values.
inline std::string fsnodeRow(int inode, bool isFile, int parent, const std::string& extra = "",
                             const std::string& extraValues = "") {
  return "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
         "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
         "conflictCopy, inodeId" +
         extra + ") VALUES (" + std::to_string(isFile ? 1 : 0) + ", " + std::to_string(parent) + ", 384, 'n" +
         std::to_string(inode) + "', 0, 0, 0, 0, 0, '', 0, 0, 0, " + std::to_string(inode) + extraValues +
         ");";
}

// An `fpefsnodes` row; `contentChangeRemote` is SQL ("1", "0" or "NULL").
inline std::string fpefsnodeRow(int inode, const std::string& contentChangeRemote = "1") {
  return "INSERT INTO fpefsnodes (inodeId, syncAnchor, isLastContentChangeRemote) VALUES (" +
         std::to_string(inode) + ", 0, " + contentChangeRemote + ");";
}

}  // namespace kiv::dbtest
