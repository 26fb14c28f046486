/*
 * Moves events, nodes and cache records out of serialized text columns into tables with one column
 * per field. `alter` first creates the three replacement tables, whose names end in `two`, then
 * runs one migrate function per table. Each of these reads the old rows one at a time, decodes the
 * archive, inserts the fields under the same id, and finally drops the old table and gives the
 * replacement its name. A replacement has to exist before its insert is prepared, and the old
 * table has to stay until its last row is read.
 */
#include "tarnel/database/migrations/_7_updateschema.h"

#include <cstdint>
#include <string>

#include "nodemetadata_types.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/migrations/oldarchives.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/wire/serializationnodemetadata.h"

namespace kiv {

namespace {

// Binds the ten columns of one event side at parameters `first` to `first + 9`, in the column
// order of the insert in migrateEvents. With `first` 2 that covers 2 to 11, with 12 it covers 12
// to 21; parameter 1 is the event id.
void bindEventSide(io::sqlite::stmt::binder binder, std::uint32_t first, const NodeMetadata& side) {
  binder.text(first, side.name)
      .text(first + 1, side.vpath)
      .int32(static_cast<std::int32_t>(first + 2),
             side.type == ItemType::FILE ? 0 : 1)  // packages are folders here
      .int64(first + 3, side.inodeId)
      .int64(first + 4, side.parentId)
      .int64(first + 5, side.size)
      .int64(first + 6, side.createdAtTimestamp)
      .int64(first + 7, side.modifiedAtTimestamp)
      .text(first + 8, "")                              // kivId
      .int32(static_cast<std::int32_t>(first + 9), 0);  // isLocked: not archived
}

void migrateEvents(io::sqlite::db& db) {
  io::sqlite::stmt insert(
      db,
      "INSERT INTO flestwo (eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
      "oldCreatedTimestamp, "
      "oldModifiedTimestamp, oldKivId, oldIsLocked, newName, newVPath, newType, newId, newParentId, newSize, "
      "newCreatedTimestamp, newModifiedTimestamp, newKivId, newIsLocked) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  io::sqlite::stmt select(db, "SELECT eventId, oldNode, newNode FROM fles");
  while (select.step()) {
    auto row = select.read();
    const auto oldSide = util::serialization::deserialize<NodeMetadata>(row.text(1));
    const auto newSide = util::serialization::deserialize<NodeMetadata>(row.text(2));
    // SQLite keeps bound values until they are overwritten, so three separate bind calls can fill
    // one row; together they cover all 21 parameters.
    insert.bind().int64(1, row.int64(0));
    bindEventSide(insert.bind(), 2, oldSide);
    bindEventSide(insert.bind(), 12, newSide);
    insert.step();
    // A stepped SQLite statement has to be reset before it takes new bindings.
    insert.reset();
  }
  // The loop has run the select to its end; SQLite refuses to drop a table while a statement is
  // still reading from it.
  db.exec("DROP TABLE IF EXISTS fles");
  db.exec("ALTER TABLE flestwo RENAME TO fles");
}

void migrateNodes(io::sqlite::db& db) {
  io::sqlite::stmt insert(
      db,
      "INSERT INTO fsnodestwo (isFile, parentInodeId, permissionBits, name, kivId, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, "
      "inodeId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The inode id is column 0 here but parameter 15 of the insert; SQLite counts result columns
  // from 0 and parameters from 1.
  io::sqlite::stmt select(db, "SELECT inodeId, isFile, parentInodeId, data FROM fsnodes");
  while (select.step()) {
    auto row = select.read();
    const bool isFile = row.int64(1) != 0;
    const oldarchives::OldNodeValues node = oldarchives::readNode(row.text(3), isFile);
    // folderFetchState is kept for folders only and conflictCopy for files only; the other kind
    // gets 0, since both columns are NOT NULL.
    insert.bind()
        .int32(1, isFile ? 1 : 0)
        .int64(2, row.int64(2))
        .int64(3, node.permissionBits)
        .text(4, node.name)
        .text(5, "")  // kivId
        .int64(6, static_cast<std::int64_t>(node.createdAtTimestamp))
        .int64(7, static_cast<std::int64_t>(node.modifiedAtTimestamp))
        .int64(8, static_cast<std::int64_t>(node.accessedAtTimestamp))
        .int64(9, node.uid)
        .int64(10, node.gid)
        .text(11, migrationutils::writeXattrs(node.xattrs))
        .int64(12, 0)  // fileAttributes
        .int64(13, isFile ? 0 : node.folderFetchState)
        .int64(14, isFile && node.conflictCopy ? 1 : 0)
        .int64(15, row.int64(0));
    insert.step();
    insert.reset();
  }
  db.exec("DROP TABLE IF EXISTS fsnodes");
  db.exec("ALTER TABLE fsnodestwo RENAME TO fsnodes");
}

void migrateCacheRecords(io::sqlite::db& db) {
  io::sqlite::stmt insert(db,
                          "INSERT INTO cachefilestwo (touchSequence, cacheDataId, dirtyData, size, "
                          "sizeAtLastConsistentState, intervals, inodeId) VALUES (?, ?, ?, ?, ?, ?, ?)");
  io::sqlite::stmt select(db, "SELECT inodeId, data, touchSequence FROM cachefiles order by touchSequence");
  const oldarchives::CacheRecordReader reader;
  while (select.step()) {
    auto row = select.read();
    const std::int64_t inodeId = row.int64(0);
    const oldarchives::OldCacheRecordValues record =
        reader.read(row.text(1), static_cast<std::uint64_t>(inodeId));
    // touchSequence and inodeId come from the row's own columns, the other five values from the
    // decoded archive, so the touch order survives unchanged.
    insert.bind()
        .int64(1, row.int64(2))
        .text(2, record.cacheDataId)
        .int32(3, record.dirtyData ? 1 : 0)
        .int64(4, static_cast<std::int64_t>(record.size))
        .int64(5, static_cast<std::int64_t>(record.sizeAtLastConsistentState))
        .text(6, record.intervalsArchive)
        .int64(7, inodeId);
    insert.step();
    insert.reset();
  }
  db.exec("DROP TABLE IF EXISTS cachefiles");
  db.exec("ALTER TABLE cachefilestwo RENAME TO cachefiles");
}

}  // namespace

void _7_UpdateSchema::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Without IF NOT EXISTS, creation fails when the name is taken, so the three `two` names must be
  // free when the step starts. The type columns are TEXT, so SQLite stores the bound 0 and 1 as
  // the texts '0' and '1'.
  db.exec(
      "CREATE TABLE flestwo (eventId INTEGER PRIMARY KEY NOT NULL, oldName TEXT NOT NULL, oldVPath TEXT NOT "
      "NULL, "
      "oldType TEXT NOT NULL, oldId INTEGER NOT NULL, oldParentId INTEGER NOT NULL, oldSize INTEGER NOT "
      "NULL, "
      "oldCreatedTimestamp INTEGER NOT NULL, oldModifiedTimestamp INTEGER NOT NULL, oldKivId TEXT NOT NULL, "
      "oldIsLocked INTEGER NOT NULL, newName TEXT NOT NULL, newVPath TEXT NOT NULL, newType TEXT NOT NULL, "
      "newId INTEGER NOT NULL, newParentId INTEGER NOT NULL, newSize INTEGER NOT NULL, "
      "newCreatedTimestamp INTEGER NOT NULL, newModifiedTimestamp INTEGER NOT NULL, newKivId TEXT NOT NULL, "
      "newIsLocked INTEGER NOT NULL)");
  db.exec(
      "CREATE TABLE fsnodestwo (isFile INTEGER NOT NULL, parentInodeId INTEGER NOT NULL, "
      "permissionBits INTEGER NOT NULL, name TEXT NOT NULL, kivId TEXT NOT NULL, "
      "createdAtTimestamp INTEGER NOT NULL, modifiedAtTimestamp INTEGER NOT NULL, "
      "accessedAtTimestamp INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL, xattrs TEXT NOT "
      "NULL, "
      "fileAttributes INTEGER NOT NULL, folderFetchState INTEGER NOT NULL, conflictCopy Integer NOT NULL, "
      "inodeId INTEGER PRIMARY KEY NOT NULL)");
  db.exec(
      "CREATE TABLE cachefilestwo (touchSequence INTEGER NOT NULL, cacheDataId TEXT NOT NULL, "
      "dirtyData INTEGER NOT NULL, size INTEGER NOT NULL, sizeAtLastConsistentState INTEGER NOT NULL, "
      "intervals TEXT NOT NULL, inodeId INTEGER PRIMARY KEY NOT NULL)");
  migrateEvents(db);
  migrateNodes(db);
  migrateCacheRecords(db);
}

}  // namespace kiv
