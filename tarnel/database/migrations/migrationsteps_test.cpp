// Older databases, built by running the real steps up to their version and filling them as
// older programs did, migrated to the newest version.
#include <gtest/gtest.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <map>
#include <string>
#include <vector>

#include "nodemetadata_types.h"
#include "tarnel/cache/legacycachefilearchive.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/migrationtestsupport.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fsnodeserialization.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/serializationtesting.h"
#include "tarnel/wire/serializationnodemetadata.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using dbtest::kOpenFlags;
using dbtest::MigrationCase;
using dbtest::Rows;

// Adds nothing to its base; the separate name gives these tests a suite of their own, so a
// database built for one version is copied by later tests of the suite and deleted with the suite.
class MigrationStepsTest : public dbtest::OlderDatabaseTest {};

// Parent 2 and the times 100 and 200 are the same for each node and reappear in the expected event
// rows; name, type, inode and size vary. The path is the name directly below the root, so "a.txt"
// gives "/a.txt".
NodeMetadata metadata(const std::string& name, ItemType::type type, std::int64_t inode, std::int64_t size) {
  NodeMetadata node;
  node.name = name;
  node.vpath = "/" + name;
  node.type = type;
  node.inodeId = inode;
  node.parentId = 2;
  node.size = size;
  node.createdAtTimestamp = 100;
  node.modifiedAtTimestamp = 200;
  node.isLocked = true;  // not archived: must come back as 0
  return node;
}

// Takes both sides as finished text, so that a case can also store archives put together byte by
// byte. The overload for NodeMetadata ends here too.
void insertArchivedEvent(io::sqlite::db& db, std::int64_t eventId, const std::string& oldArchive,
                         const std::string& newArchive) {
  io::sqlite::stmt insert(db, "INSERT INTO fles (eventId, oldNode, newNode) VALUES (?, ?, ?)");
  insert.bind().int64(1, eventId).text(2, oldArchive).text(3, newArchive);
  insert.step();
}

// Serializes both sides with the NodeMetadata support of the wire header, then leaves the insert
// to the text overload.
void insertArchivedEvent(io::sqlite::db& db, std::int64_t eventId, const NodeMetadata& oldNode,
                         const NodeMetadata& newNode) {
  insertArchivedEvent(db, eventId, util::serialization::serialize(oldNode),
                      util::serialization::serialize(newNode));
}

// An event side as a writer that stamped another class version on the record left it: the
// fields of the one layout, built byte by byte.
std::string eventSideOfClassVersion(std::uint32_t classVersion, const std::string& name, std::int32_t type,
                                    std::int64_t inode) {
  // The order of these calls is the format: name, path, type, inode, parent, size, creation time,
  // modification time. Two exchanged fields of equal width would still parse and only land in the
  // wrong columns. Parent 2, size 4096 and the times 100 and 200 are fixed, so the expected rows
  // repeat them.
  return util::serialization::test::ArchiveBytes()
      .header()
      .classInfo(classVersion)
      .str(name)
      .str("/" + name)
      .i32(type)
      .i64(inode)
      .i64(2)
      .i64(4096)
      .i64(100)
      .i64(200)
      .bytes();
}

// A template because folders and files both pass through it. The three times lie 100 seconds
// apart, so a step that exchanged two of them would produce a row that differs from the expected
// one.
template <class Node>
void describe(Node& node, std::uint16_t permissions, std::uint32_t uid, const XattrMap& xattrs) {
  // Callers write permissions in octal, while the column holds the plain number: 0755 is 448 + 40
  // + 5 = 493, and 0700, 0644 and 0600 come back as 448, 420 and 384.
  node.setPermissions(FSPermissions(permissions));
  node.setCreatedAtTimestamp(FSTimePoint(std::chrono::seconds(1500000000)));
  node.setModifiedAtTimestamp(FSTimePoint(std::chrono::seconds(1500000100)));
  node.setAccessedAtTimestamp(FSTimePoint(std::chrono::seconds(1500000200)));
  node.setUid(uid);
  node.setGid(20);
  node.setFlags(32);  // archived from node version 1 on, dropped by the column layout
  node.setXattrs(xattrs);
}

// Id, kind and parent are columns beside the archive, so the caller passes them again and must
// keep them in line with the node it archived. Root is stored with parent 0.
void insertArchivedNode(io::sqlite::db& db, std::int64_t inode, bool isFile, std::int64_t parent,
                        const std::string& archive) {
  io::sqlite::stmt insert(db,
                          "INSERT INTO fsnodes (inodeId, isFile, parentInodeId, data) VALUES (?, ?, ?, ?)");
  insert.bind().int64(1, inode).int32(2, isFile ? 1 : 0).int64(3, parent).text(4, archive);
  insert.step();
}

// Two ranges with a gap from 100 to 200: a reader that kept just the first range, or joined them
// into one, would fail the comparison in expectArchivedBlobs.
const IntervalSet kDownloaded = IntervalSet(Interval::right_open(0, 100)) + Interval::right_open(200, 300);

// The explicit length 3 is needed because the value begins with a zero byte, where a plain C
// string would end and leave an empty value. It shows that binary attribute values survive the
// migration.
const XattrMap kXattrs = {{"com.apple.FinderInfo", std::string("\0\1\2", 3)}, {"user.tag", "red"}};

// The archived nodes of the oldest layout: file rows as plain nodes (versions 1 to 3) or as
// files (4 to 6), folder rows with a fetched flag or a fetch state.
void fillArchivedNodes(io::sqlite::db& db, bool filesAsFiles) {
  // These two layouts stand for the older archive forms: folder version 0 has the fetched flag
  // instead of a state, and node version 0 has no flags field. Root and notes.txt use them while
  // Docs and Report.pdf use the default layout, so one database holds both forms side by side.
  nodearchive::NodeArchiveLayout flagOnly;
  flagOnly.folderVersion = 0;
  nodearchive::NodeArchiveLayout withoutFlags;
  withoutFlags.macFSNodeVersion = 0;
  withoutFlags.reserved = "ignored";

  // A flag can express Fetched, so this state survives the older folder form and is expected back
  // as 1.
  MacFSFolder root(nullptr, "", InodeId(2), FolderFetchState::Fetched);
  describe(root, 0755, 501, {});
  insertArchivedNode(db, 2, false, 0, nodearchive::writeBaseFSFolderArchive(root, flagOnly));
  // Prefetched is more than a yes or no, so Docs is written in the default layout with its state,
  // which is expected back as 4.
  MacFSFolder docs(nullptr, "Docs", InodeId(10), FolderFetchState::Prefetched);
  describe(docs, 0700, 501, {});
  insertArchivedNode(db, 10, false, 2, nodearchive::writeBaseFSFolderArchive(docs));

  MacFSFile report(nullptr, "Report.pdf", InodeId(11));
  describe(report, 0644, 502, kXattrs);
  // Set whichever file form is written below. The plain node form does not carry the mark, so the
  // migration yields 0 from version 3 and 1 from version 5.
  report.setConflictCopy(true);
  MacFSFile notes(nullptr, "notes.txt", InodeId(12));
  describe(notes, 0600, 503, {});
  // The flag has to suit the version of the database: the step from version 3 to 4 reads file rows
  // in the plain form, and from version 4 on they are read in the file form.
  if (filesAsFiles) {
    insertArchivedNode(db, 11, true, 10, nodearchive::writeMacFSFileArchive(report));
    insertArchivedNode(db, 12, true, 10, nodearchive::writeMacFSFileArchive(notes, withoutFlags));
  } else {
    insertArchivedNode(db, 11, true, 10, nodearchive::writeMacFSNodeArchive(report));
    insertArchivedNode(db, 12, true, 10, nodearchive::writeMacFSNodeArchive(notes, withoutFlags));
  }

  io::sqlite::stmt insert(db, "INSERT INTO cachefiles (inodeId, touchSequence, data) VALUES (?, ?, ?)");
  // Size 300 and last consistent size 250 differ, so that exchanging the two would show in the
  // migrated row.
  cachefilearchive::LegacyCacheFileRecord dirty{11, kDownloaded, 300, 250, true, std::nullopt};
  // Inode 11 gets the higher touch sequence, so the migrated rows ordered by it start with inode
  // 12. Renumbering them in inode order would break the expectation.
  insert.bind().int64(1, 11).int64(2, 2).text(3, cachefilearchive::writeLegacyCacheFileArchive(dirty));
  insert.step();
  // SQLite refuses new bindings on a statement that has been stepped until it is reset.
  insert.reset();
  // The opposite extreme: nothing downloaded, size 0 and not dirty. Its interval set must come
  // back as an empty one.
  cachefilearchive::LegacyCacheFileRecord empty{12, IntervalSet(), 0, 0, false, std::nullopt};
  insert.bind().int64(1, 12).int64(2, 1).text(3, cachefilearchive::writeLegacyCacheFileArchive(empty));
  insert.step();
}

// The archived nodes after the migration; only a file archive carries the conflict-copy mark.
Rows migratedArchivedNodes(bool conflictCopyKept) {
  // The values follow the column order of kArchivedNodeQuery and are compared as text. The flags
  // value 32 set by describe appears as 0 in the attribute column, and the fetch states are 1 for
  // root, 4 for Docs and 0 for the files.
  return {
      {"2", "0", "0", "493", "", "1500000000", "1500000100", "1500000200", "501", "20", "0", "1", "0"},
      {"10", "0", "2", "448", "Docs", "1500000000", "1500000100", "1500000200", "501", "20", "0", "4", "0"},
      {"11", "1", "10", "420", "Report.pdf", "1500000000", "1500000100", "1500000200", "502", "20", "0", "0",
       conflictCopyKept ? "1" : "0"},
      {"12", "1", "10", "384", "notes.txt", "1500000000", "1500000100", "1500000200", "503", "20", "0", "0",
       "0"}};
}

// The extended attributes are left out because they are stored as an archive; expectArchivedBlobs
// decodes and compares them instead. The ordering makes the row comparison independent of storage
// order.
const char* const kArchivedNodeQuery =
    "SELECT inodeId, isFile, parentInodeId, permissionBits, name, createdAtTimestamp, modifiedAtTimestamp, "
    "accessedAtTimestamp, uid, gid, fileAttributes, folderFetchState, conflictCopy FROM fsnodes ORDER BY "
    "inodeId";

// Compares the archived columns by their decoded values instead of their bytes. It visits the rows
// that exist and would not notice a lost one; the row queries of the same case settle which rows
// must be there.
void expectArchivedBlobs(io::sqlite::db& db) {
  io::sqlite::stmt nodes(db, "SELECT inodeId, xattrs FROM fsnodes ORDER BY inodeId");
  while (nodes.step()) {
    auto row = nodes.read();
    // Inode 11 is the one node filled with attributes, and below it is also the one record with
    // downloaded ranges; the others must decode to empty values.
    const XattrMap expected = row.int64(0) == 11 ? kXattrs : XattrMap();
    EXPECT_EQ(migrationutils::readXattrs(row.text(1)), expected) << "inode " << row.int64(0);
  }
  io::sqlite::stmt cacheFiles(db, "SELECT inodeId, intervals FROM cachefiles ORDER BY inodeId");
  while (cacheFiles.step()) {
    auto row = cacheFiles.read();
    const IntervalSet expected = row.int64(0) == 11 ? kDownloaded : IntervalSet();
    EXPECT_EQ(util::serialization::deserialize<IntervalSet>(row.text(1)), expected)
        << "inode " << row.int64(0);
  }
}

// The age is reduced to whether it is set, so the expected rows need no exact value for it.
const char* const kArchivedCacheQuery =
    "SELECT inodeId, touchSequence, cacheDataId, dirtyData, size, sizeAtLastConsistentState, age IS NOT NULL "
    "FROM cachefiles ORDER BY touchSequence";
// The cache data id is the inode id as text. The record of 300 bytes has an age after the
// migration, the one of size 0 has none.
const Rows kMigratedCacheRows = {{"12", "1", "12", "0", "0", "0", "0"},
                                 {"11", "2", "11", "1", "300", "250", "1"}};

// Columns of fsnodes at version 8 to 18 (before folderFetchTimestamp and packageRoot).
const char* const kNodeColumnsV8 =
    "isFile, parentInodeId, permissionBits, name, createdAtTimestamp, modifiedAtTimestamp, "
    "accessedAtTimestamp, uid, "
    "gid, xattrs, fileAttributes, folderFetchState, conflictCopy, inodeId";

// Each entry gives a name, a start version, a fill, the queries with their expected rows and,
// where needed, log lines and a further check. The start version decides which tables and columns
// the fill finds, so a fill cannot be moved to another version without adapting its statements.
// Cases that hand over no check are judged by their rows and by the final schema version.
std::vector<MigrationCase> stepCases() {
  return {
      {"archived plain nodes become files, then one column per field",
       3,
       [](io::sqlite::db& db) { fillArchivedNodes(db, false); },
       {{kArchivedNodeQuery, migratedArchivedNodes(false)},
        {kArchivedCacheQuery, kMigratedCacheRows},
        {"SELECT inodeId, isExtensionHidden, metadataVersion FROM fpefsnodes ORDER BY inodeId",
         {{"2", "0", "0"}, {"10", "0", "0"}, {"11", "1", "1"}, {"12", "1", "1"}}}},
       {},
       expectArchivedBlobs},

      {"archived files keep their conflict-copy mark",
       5,
       [](io::sqlite::db& db) { fillArchivedNodes(db, true); },
       {{kArchivedNodeQuery, migratedArchivedNodes(true)}, {kArchivedCacheQuery, kMigratedCacheRows}},
       {},
       expectArchivedBlobs},

      {"archived events become one column per field",
       6,
       [](io::sqlite::db& db) {
         // A package and a folder share one code in the new type column: FILE becomes 0 and
         // MAC_PACKAGE becomes 1.
         insertArchivedEvent(db, 5, metadata("a.txt", ItemType::FILE, 7, 10),
                             metadata("b.pkg", ItemType::MAC_PACKAGE, 8, 20));
         // LEGACY_FUSE_PACKAGE and FOLDER both become 1 as well. Inode 9 stands on both sides, so
         // the sides are told apart by their names.
         insertArchivedEvent(db, 6, metadata("old", ItemType::LEGACY_FUSE_PACKAGE, 9, 0),
                             metadata("dir", ItemType::FOLDER, 9, 0));
       },
       {{"SELECT eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, oldCreatedTimestamp, "
         "oldModifiedTimestamp, oldIsLocked, newName, newType, newId, newSize, newIsLocked, oldAncestorIds, "
         "newAncestorIds, processName FROM fles ORDER BY eventId",
         {{"5", "a.txt", "/a.txt", "0", "7", "2", "10", "100", "200", "0", "b.pkg", "1", "8", "20", "0", "",
           "", "NULL"},
          {"6", "old", "/old", "1", "9", "2", "0", "100", "200", "0", "dir", "1", "9", "0", "0", "", "",
           "NULL"}}},
        {"SELECT key, value FROM counters ORDER BY key",
         {{"nextFileLevelEventId", "1"}, {"nextInodeId", "3"}}}}},

      {"archived events are read whatever class version they carry",
       6,
       [](io::sqlite::db& db) {
         // Type code 3 must end as 1, the same as code 1 in the next event, while 0 stays 0.
         insertArchivedEvent(db, 7, eventSideOfClassVersion(1, "v1.txt", 0, 11),
                             eventSideOfClassVersion(3, "v3.pkg", 3, 12));
         // The lowest and the highest 32-bit class version: both must be read with the same field
         // layout as versions 1 and 3 above.
         insertArchivedEvent(db, 8, eventSideOfClassVersion(0, "v0", 1, 13),
                             eventSideOfClassVersion(0xFFFFFFFF, "vmax", 0, 14));
       },
       {{"SELECT eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, oldCreatedTimestamp, "
         "oldModifiedTimestamp, newName, newVPath, newType, newId, newSize FROM fles ORDER BY eventId",
         {{"7", "v1.txt", "/v1.txt", "0", "11", "2", "4096", "100", "200", "v3.pkg", "/v3.pkg", "1", "12",
           "4096"},
          {"8", "v0", "/v0", "1", "13", "2", "4096", "100", "200", "vmax", "/vmax", "0", "14", "4096"}}}}},

      {"node and cache rows of the column layout",
       8,
       [](io::sqlite::db& db) {
         // The rows probe several rewrites at once. The locked file 11 has attributes 34 and
         // permissions 420; it loses the bit worth 2, leaving 32, and its write permissions,
         // leaving 292. Files 13 and 16 disappear with their cache records, even though record 16
         // is dirty, while the folder x.gslide and the file x.gslide.txt stay: the extension must
         // come last, in whatever letter case, and on a file. Record 99 has no node and goes too.
         // The remaining files 11, 12 and 15 take sync anchors 1 to 3, so the counter ends at 4.
         dbtest::execScript(
             db, std::string("INSERT INTO fsnodes (") + kNodeColumnsV8 +
                     ") VALUES "
                     "(0, 0, 493, '', 1, 1, 1, 501, 20, '', 0, 1, 0, 2),"
                     "(0, 2, 493, 'Docs', 1, 1, 1, 501, 20, '', 0, 4, 0, 10),"
                     "(1, 10, 420, 'locked.txt', 1, 1, 1, 501, 20, '', 34, 0, 0, 11),"
                     "(1, 10, 292, 'plain.txt', 1, 1, 1, 501, 20, '', 32, 0, 1, 12),"
                     "(1, 10, 420, 'Deck.GSLIDES', 1, 1, 1, 501, 20, '', 0, 0, 0, 13),"
                     "(0, 10, 493, 'x.gslide', 1, 1, 1, 501, 20, '', 0, 0, 0, 14),"
                     "(1, 10, 420, 'x.gslide.txt', 1, 1, 1, 501, 20, '', 0, 0, 0, 15),"
                     "(1, 10, 420, 'model.nwd~', 1, 1, 1, 501, 20, '', 0, 0, 0, 16);"
                     "INSERT INTO cachefiles (touchSequence, cacheDataId, dirtyData, size, "
                     "sizeAtLastConsistentState, intervals, inodeId) VALUES "
                     "(1, 'c12', 0, 5, 5, '', 12), (2, 'c13', 0, 9, 9, '', 13), (3, 'c15', 0, 0, 0, '', 15),"
                     "(4, 'c16', 1, 0, 0, '', 16), (5, 'c99', 0, 3, 3, '', 99);");
       },
       {{"SELECT inodeId, isFile, permissionBits, name, fileAttributes, folderFetchState, conflictCopy, "
         "lastUsedTime IS NOT NULL, markForOffline, folderFetchTimestamp, packageRoot FROM fsnodes ORDER BY "
         "inodeId",
         {{"2", "0", "493", "", "0", "1", "0", "1", "0", "0", "0"},
          {"10", "0", "493", "Docs", "0", "4", "0", "1", "0", "0", "0"},
          {"11", "1", "292", "locked.txt", "32", "0", "0", "0", "NULL", "0", "0"},
          {"12", "1", "292", "plain.txt", "32", "0", "1", "0", "NULL", "0", "0"},
          {"14", "0", "493", "x.gslide", "0", "0", "0", "1", "0", "0", "0"},
          {"15", "1", "420", "x.gslide.txt", "0", "0", "0", "0", "NULL", "0", "0"}}},
        {"SELECT inodeId, syncAnchor, contentVersion, metadataVersion, isPackageNode, "
         "isLastContentChangeRemote, "
         "isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, uploadingError FROM fpefsnodes ORDER "
         "BY inodeId",
         {{"2", "0", "0", "0", "0", "NULL", "1", "0", "0", "0"},
          {"10", "0", "0", "0", "0", "NULL", "1", "0", "0", "0"},
          {"11", "0", "0", "1", "0", "NULL", "1", "1", "0", "0"},
          {"12", "0", "0", "1", "0", "NULL", "1", "1", "0", "0"},
          {"14", "0", "0", "0", "0", "NULL", "1", "0", "0", "0"},
          {"15", "0", "0", "1", "0", "NULL", "1", "1", "0", "0"}}},
        {"SELECT syncAnchor, changedItemId FROM workingsetsyncanchortochangeditem ORDER BY syncAnchor",
         {{"1", "11"}, {"2", "12"}, {"3", "15"}}},
        {"SELECT value FROM fpecounters", {{"4"}}},
        {"SELECT inodeId, age IS NOT NULL FROM cachefiles ORDER BY inodeId", {{"12", "1"}, {"15", "0"}}}}},

      {"marks, package roots and the files of marked folders",
       19,
       [](io::sqlite::db& db) {
         // The last four values are last use, mark, fetch time and package root. The mark of
         // folder 20 reaches its direct child 21 but not file 23, whose parent 22 is unmarked.
         // Node 24 names itself as package root, so its extension is hidden as for a file, unlike
         // the plain folders 20 and 22.
         dbtest::execScript(db,
                            std::string("INSERT INTO fsnodes (") + kNodeColumnsV8 +
                                ", lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot) VALUES "
                                "(0, 2, 493, 'Marked', 1, 1, 1, 0, 0, '', 0, 1, 0, 20, 5, 1, 0, 0),"
                                "(1, 20, 420, 'direct', 1, 1, 1, 0, 0, '', 0, 0, 0, 21, NULL, NULL, 0, 0),"
                                "(0, 20, 493, 'Inner', 1, 1, 1, 0, 0, '', 0, 1, 0, 22, 5, 0, 0, 0),"
                                "(1, 22, 420, 'deeper', 1, 1, 1, 0, 0, '', 0, 0, 0, 23, NULL, NULL, 0, 0),"
                                "(0, 2, 493, 'App.pkg', 1, 1, 1, 0, 0, '', 0, 1, 0, 24, 5, 0, 0, 24),"
                                "(1, 24, 420, 'inside', 1, 1, 1, 0, 0, '', 0, 0, 0, 25, NULL, NULL, 0, 24);");
       },
       {{"SELECT inodeId, markForOffline FROM fsnodes WHERE isFile = 1 ORDER BY inodeId",
         {{"21", "1"}, {"23", "NULL"}, {"25", "NULL"}}},
        {"SELECT inodeId, isExtensionHidden FROM fpefsnodes ORDER BY inodeId",
         {{"20", "0"}, {"21", "1"}, {"22", "0"}, {"23", "1"}, {"24", "1"}, {"25", "1"}}}}},

      {"metadata versions still NULL are bumped like the others",
       41,
       [](io::sqlite::db& db) {
         // The files go from 3 to 4, from NULL to 1 and from 0 to 1, so NULL counts as 0; folder 6
         // keeps its 0. Each bumped file takes the next anchor from the counter: 12, 13 and 14,
         // which leaves the counter at 15.
         dbtest::execScript(
             db, std::string("INSERT INTO fsnodes (") + kNodeColumnsV8 +
                     ") VALUES "
                     "(1, 2, 420, 'a', 1, 1, 1, 0, 0, '', 0, 0, 0, 5),"
                     "(0, 2, 493, 'f', 1, 1, 1, 0, 0, '', 0, 0, 0, 6),"
                     "(1, 2, 420, 'b', 1, 1, 1, 0, 0, '', 0, 0, 0, 7),"
                     "(1, 2, 420, 'c', 1, 1, 1, 0, 0, '', 0, 0, 0, 9);"
                     "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion) "
                     "VALUES (5, 0, 0, 3), (6, 0, 0, 0), (7, 0, 0, NULL), (9, 0, 0, 0);"
                     "UPDATE fpecounters SET value = 12;");
       },
       {{"SELECT inodeId, metadataVersion FROM fpefsnodes ORDER BY inodeId",
         {{"5", "4"}, {"6", "0"}, {"7", "1"}, {"9", "1"}}},
        {"SELECT syncAnchor, changedItemId FROM workingsetsyncanchortochangeditem ORDER BY syncAnchor",
         {{"12", "5"}, {"13", "7"}, {"14", "9"}}},
        {"SELECT value FROM fpecounters", {{"15"}}}}},

      {"the folder-rescan preference is dropped",
       70,
       [](io::sqlite::db& db) {
         // The second key proves that one preference is removed and not the whole table emptied.
         dbtest::execScript(db,
                            "INSERT INTO preferences VALUES ('fpeFolderRescanEnabled', '1'), ('kept', 'x')");
       },
       {{"SELECT key, value FROM preferences", {{"kept", "x"}}}}},
  };
}

// A failure names its case through the trace set in runCase, and since each case migrates its own
// copy, the order of the cases does not matter.
TEST_F(MigrationStepsTest, OlderDatabasesReachTheNewestVersionWithTheirDataRewritten) {
  runCases(stepCases());
}

// The outcome is a logical or of both keys, stored under the regular one, and the extended key is
// gone afterwards.
TEST_F(MigrationStepsTest, ExtendedReuploaderPreferenceFoldsIntoTheRegularOne) {
  struct Case {
    const char* fill;
    Rows expected;
  };
  // Extended 1 overrides a regular 0 and creates the regular key when it is absent, whereas
  // extended 0 leaves a regular 1 alone. The text 'true' does not count as set: with a regular 0
  // the result stays 0. Without an extended key nothing changes.
  const Case cases[] = {
      {"INSERT INTO preferences VALUES ('extendedReuploaderDetected', '1'), ('reuploaderDetected', '0')",
       {{"reuploaderDetected", "1"}}},
      {"INSERT INTO preferences VALUES ('extendedReuploaderDetected', '1')", {{"reuploaderDetected", "1"}}},
      {"INSERT INTO preferences VALUES ('extendedReuploaderDetected', '0'), ('reuploaderDetected', '1')",
       {{"reuploaderDetected", "1"}}},
      {"INSERT INTO preferences VALUES ('extendedReuploaderDetected', '0')", {{"reuploaderDetected", "0"}}},
      {"INSERT INTO preferences VALUES ('extendedReuploaderDetected', 'true'), ('reuploaderDetected', '0')",
       {{"reuploaderDetected", "0"}}},
      {"INSERT INTO preferences VALUES ('reuploaderDetected', '0')", {{"reuploaderDetected", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    // Each fill starts from a new copy at version 52, so preferences of one case cannot leak into
    // the next.
    const fs::path file = databaseAt(52, [&c](io::sqlite::db& db) { dbtest::execScript(db, c.fill); });
    migrate(file);
    io::sqlite::db db(file.string(), kOpenFlags);
    EXPECT_EQ(dbtest::query(db, "SELECT key, value FROM preferences ORDER BY key"), c.expected);
  }
}

// The names cover the edges of the pattern: letter case, text after the ending, and an underscore
// with nothing behind it. A matching file in a subfolder also stays, so the search does not
// descend.
TEST_F(MigrationStepsTest, OldLogFilesAreDeletedOnlyWhenTheirWholeNameMatches) {
  // At version 4 the step that deletes the logs is still to come.
  const fs::path file = databaseAt(4);
  // Creates the logs folder as well, which the files written below need.
  fs::create_directories(logs_ / "Kiv_Tarnel_8.log");  // a folder with a matching name
  fs::create_directories(logs_ / "sub");
  const std::map<std::string, bool> deleted = {
      {"Kiv_Tarnel_2019-01-02-03-04-05_12_session_3.log", true},
      {"Kiv_Tarnel_7.log", true},
      {"Kiv_Tarnel_7xlog", true},  // the dot before "log" matches any character
      {"Kiv_Tarnel_7.log.1", false},
      {"kiv_tarnel_7.log", false},
      {"Kiv_Tarnel_.log", false},
      {"sub/Kiv_Tarnel_9.log", false},
      {"Kiv_Drive_7.log", false},
  };
  for (const auto& entry : deleted) {
    const std::string& name = entry.first;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // migration looks for it.
    fs::ofstream(logs_ / name) << "log";
  }
  // Must exist before the migration starts, or the deletion message would be missed.
  dbtest::LogCapture log;
  migrate(file);
  for (const auto& [name, gone] : deleted) {
    EXPECT_EQ(fs::exists(logs_ / name), !gone) << name;
  }
  EXPECT_TRUE(fs::is_directory(logs_ / "Kiv_Tarnel_8.log"));
  EXPECT_TRUE(log.contains("Found old log for deletion: \"Kiv_Tarnel_7.log\""));
}

TEST_F(MigrationStepsTest, MissingLogsFolderIsNoFailure) {
  const fs::path file = databaseAt(4);
  // Points to a folder that is never created, so the step finds nothing to search.
  logs_ = fs::path(dir_.path().string()) / "absent";
  EXPECT_NO_THROW(migrate(file));
}

// Shows that a failing step leaves neither a higher version nor changed rows behind.
TEST_F(MigrationStepsTest, DamagedNodeArchiveStopsTheMigrationBeforeItsStep) {
  const fs::path file = databaseAt(3, [](io::sqlite::db& db) {
    fillArchivedNodes(db, false);
    // Cutting the text to 40 characters leaves the start of a real archive, so reading fails
    // partway through instead of at once.
    db.exec("UPDATE fsnodes SET data = substr(data, 1, 40) WHERE inodeId = 12");
    db.exec("UPDATE cachefiles SET data = substr(data, 1, 40) WHERE inodeId = 12");
  });
  EXPECT_ANY_THROW(migrate(file));
  // A new connection sees just what was committed. Version 3 shows that the very first step
  // failed, and the 4 nodes are root, Docs and the two files.
  io::sqlite::db db(file.string(), kOpenFlags);
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "3");
  EXPECT_EQ(dbtest::scalar(db, "SELECT COUNT(*) FROM fsnodes"), "4");
}

// Covers both forms of emptiness, the empty text and the archive of an empty map, besides a round
// trip with a zero byte and an empty value.
TEST(MigrationUtilsTest, EmptyXattrsTextIsTheEmptyMap) {
  EXPECT_TRUE(migrationutils::readXattrs("").empty());
  const std::map<std::string, std::string> xattrs = {{"com.apple.FinderInfo", std::string("\0\1", 2)},
                                                     {"k", ""}};
  EXPECT_EQ(migrationutils::readXattrs(migrationutils::writeXattrs(xattrs)), xattrs);
  EXPECT_TRUE(migrationutils::readXattrs(migrationutils::writeXattrs({})).empty());
  // Text that is neither empty nor an archive must throw, since returning an empty map would
  // silently drop a node's attributes.
  EXPECT_ANY_THROW(migrationutils::readXattrs("not an archive"));
}

}  // namespace
}  // namespace kiv
