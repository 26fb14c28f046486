// Databases left by older programs, filled as those programs filled them and migrated to the
// newest version: the steps that report, cap, fill and mark nodes by their names.
#include "tarnel/database/migrations/datamigration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared_file_patterns_types.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/migrations/_11_filtertempdocfolders.h"
#include "tarnel/database/migrations/_21_filtertempxlsfolders.h"
#include "tarnel/database/migrations/_22_filtertempxlsmfolders.h"
#include "tarnel/database/migrations/_24_upperboundtimestamps.h"
#include "tarnel/database/migrations/_32_filterbrowserandtrimblesterramodetempfiles.h"
#include "tarnel/database/migrations/_37_updatesizeatlastconsistentstate.h"
#include "tarnel/database/migrations/_66_adduploadingerror.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/migrationtestsupport.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using dbtest::insertCache;
using dbtest::kOpenFlags;
using dbtest::MigrationCase;
using dbtest::Rows;

// Fills databases of older versions with a few nodes each, migrates them and compares the stored
// rows with tables worked out by hand. Small builders turn nodes into inserts and expected events
// into rows of text, so a case reads as a tree, a start version and a list of queries with their
// answers. Two further tests damage the data and check that the failing step leaves version,
// events and times as they were. The last one calls the frozen name rules of seven steps directly,
// which explains why the same name gives an event in one case and none in another.
const std::string kAlias =
    migrationutils::writeXattrs({{"com.apple.FinderInfo", std::string("alisMACS\0\0", 10)}});

// One row to be stored in fsnodes, holding just the columns that the steps under test look at;
// insertNodes gives the other columns fixed values.
struct Node {
  std::int64_t inode;
  std::int64_t parent;
  std::string name;
  bool isFile;
  // The defaults 100 and 200 come back as the two times in most expected events, so a node that
  // needs a time above the 32-bit bound has to set it itself.
  std::int64_t created = 100;
  std::int64_t modified = 200;
  std::optional<std::string> xattrs = std::nullopt;  // the archive of the empty map unless given
};

Node file(std::int64_t inode, std::int64_t parent, std::string name) {
  return Node{inode, parent, std::move(name), true};
}
Node folder(std::int64_t inode, std::int64_t parent, std::string name) {
  return Node{inode, parent, std::move(name), false};
}
// Inode 2 with an empty name is the top of each tree, so the path of a node below it starts with a
// single slash, as in "/big.txt".
Node root() {
  return folder(2, 0, "");
}

// Stores the nodes in list order through one prepared statement. The permission value 420 is octal
// 644. Absent attributes become an archived empty map, while an empty string is stored as it is;
// several cases need that difference, because both must read as "no attributes".
void insertNodes(io::sqlite::db& db, const std::vector<Node>& nodes) {
  io::sqlite::stmt insert(
      db,
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, "
      "folderFetchState, conflictCopy, inodeId) VALUES (?, ?, 420, ?, ?, ?, 0, 0, 0, ?, 0, 0, 0, ?)");
  for (const Node& node : nodes) {
    // The statement is used again for each node, and SQLite refuses new bindings on a statement
    // that has been stepped and not reset.
    insert.reset();
    insert.bind()
        .int64(1, node.isFile ? 1 : 0)
        .int64(2, node.parent)
        .text(3, node.name)
        .int64(4, node.created)
        .int64(5, node.modified)
        .text(6, node.xattrs.value_or(migrationutils::writeXattrs({})))
        .int64(7, node.inode);
    insert.step();
  }
}

// Rows of kFlesQuery: a delete event has the node as stored on its old side and the empty
// record on its new side; an update event has the node on both sides.
const char* const kFlesQuery =
    "SELECT eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, oldCreatedTimestamp, "
    "oldModifiedTimestamp, oldIsLocked, newName, newVPath, newType, newId, newParentId, newSize, "
    "newCreatedTimestamp, newModifiedTimestamp, newIsLocked FROM fles ORDER BY eventId";

// One half of an event as kFlesQuery reads it. The type is 0 for a file and 1 for a folder; the
// size comes from the node's cache row and is 0 for folders and for files without one.
struct Side {
  std::string name;
  std::string vpath;
  int type;
  std::int64_t id;
  std::int64_t parent;
  std::uint64_t size;
  std::uint64_t created;
  std::uint64_t modified;
};

// Gives the values as text in the column order of kFlesQuery, since rows are compared as strings.
// The closing "0" is the lock flag, which no case here sets. A column added to the query needs a
// value at the same position here.
std::vector<std::string> sideValues(const Side& side) {
  return {side.name,
          side.vpath,
          std::to_string(side.type),
          std::to_string(side.id),
          std::to_string(side.parent),
          std::to_string(side.size),
          std::to_string(side.created),
          std::to_string(side.modified),
          "0"};
}

// Builds 19 columns: the event number, nine for the old side and nine for the new one. An
// all-empty Side yields the two empty strings and the zeros expected on the new side.
std::vector<std::string> deleteEvent(int eventId, const Side& old) {
  std::vector<std::string> row{std::to_string(eventId)};
  for (const auto& values : {sideValues(old), sideValues(Side{"", "", 0, 0, 0, 0, 0, 0})}) {
    row.insert(row.end(), values.begin(), values.end());
  }
  return row;
}

// Both sides carry the same name, path, ids and size, so a row built here also proves that capping
// changes nothing but the two times.
std::vector<std::string> updateEvent(int eventId, const Side& old, std::uint64_t newCreated,
                                     std::uint64_t newModified) {
  Side changed = old;
  changed.created = newCreated;
  changed.modified = newModified;
  std::vector<std::string> row{std::to_string(eventId)};
  for (const auto& values : {sideValues(old), sideValues(changed)}) {
    row.insert(row.end(), values.begin(), values.end());
  }
  return row;
}

// 2 to the power of 32, less 1: the largest time that step 24 leaves alone. 4294967296 is the
// first value it caps.
constexpr std::uint64_t kBound = 4294967295ULL;

class DataMigrationTest : public dbtest::OlderDatabaseTest {};

// Ends in the shape the folder rules look for: two characters, eight characters and six
// characters, joined by hyphens, after a document extension.
const std::string kDocTemp = "Report.docx.sb-1a2b3c4d-AbCdEf";
// Matches the temporary-folder rule on its own as well, so placing it inside kDocTemp shows that a
// nested match is reported once, as part of the outer folder.
const std::string kNested = "Nested.doc.ab-12345678-abcdef";

// Each entry gives a name, the version to start from, a function that fills the database, the
// queries with their expected rows and, for some, pieces of log text. The start version is one
// below the step of interest, but the later steps run too, so expected rows must include what
// those add.
std::vector<MigrationCase> migrationCases() {
  return {
      {"nodes of temporary word-processing folders are reported deleted, deepest first",
       10,
       [](io::sqlite::db& db) {
         // Events come in reverse breadth-first order: below folder 10 the deepest nodes 18 and 14
         // go first, then its children 17, 15, 13 and 11, then 10 itself. Nodes 12 and 16 were
         // ignored by name already and get no event. Folder 20 shows that case does not matter; 21
         // has seven characters at its end instead of six, and 22 is a file, so neither is
         // reported. All 13 nodes stay stored, as the step writes events and removes no rows.
         insertNodes(
             db,
             {root(), folder(10, 2, kDocTemp), file(11, 10, "a.txt"), file(12, 10, "~$Report.docx"),
              folder(13, 10, "s"), file(14, 13, "b.txt"), file(15, 10, "a.part"), file(16, 10, "a.tmp"),
              folder(17, 10, kNested), file(18, 17, "n.txt"), folder(20, 2, "REPORT.DOCX.SB-1A2B3C4D-ABCDEF"),
              folder(21, 2, "Report.docx.sb-1a2b3c4d-AbCdEfG"), file(22, 2, "Memo.doc.sb-1a2b3c4d-AbCdEf")});
         // The arguments after the inode are the size and the size at the last consistent state.
         // The 42 must turn up as the old size of a.txt in event 6, while files without a cache
         // row show 0.
         insertCache(db, 11, 42, 42);
       },
       {{kFlesQuery,
         {deleteEvent(1, {"n.txt", "/" + kDocTemp + "/" + kNested + "/n.txt", 0, 18, 17, 0, 100, 200}),
          deleteEvent(2, {"b.txt", "/" + kDocTemp + "/s/b.txt", 0, 14, 13, 0, 100, 200}),
          deleteEvent(3, {kNested, "/" + kDocTemp + "/" + kNested, 1, 17, 10, 0, 100, 200}),
          // The rules of the time did not know .part yet; step 32 leaves it to this event.
          deleteEvent(4, {"a.part", "/" + kDocTemp + "/a.part", 0, 15, 10, 0, 100, 200}),
          deleteEvent(5, {"s", "/" + kDocTemp + "/s", 1, 13, 10, 0, 100, 200}),
          deleteEvent(6, {"a.txt", "/" + kDocTemp + "/a.txt", 0, 11, 10, 42, 100, 200}),
          deleteEvent(7, {kDocTemp, "/" + kDocTemp, 1, 10, 2, 0, 100, 200}),
          deleteEvent(8, {"REPORT.DOCX.SB-1A2B3C4D-ABCDEF", "/REPORT.DOCX.SB-1A2B3C4D-ABCDEF", 1, 20, 2, 0,
                          100, 200})}},
        {"SELECT DISTINCT oldAncestorIds, newAncestorIds, processName FROM fles", {{"", "", "NULL"}}},
        {"SELECT value FROM counters WHERE key = 'nextFileLevelEventId'", {{"9"}}},
        {"SELECT count(*) FROM fsnodes", {{"13"}}}},
       {"name: a.txt", "path: \"/" + kDocTemp + "/a.txt\"", "Creating DELETE FLE, eventId: 6"}},

      {"spreadsheet and presentation folders, and macro-enabled ones, by the rules of their time",
       20,
       [](io::sqlite::db& db) {
         // Step 21 counts .docx folders as filtered already, so folder 30 and the .xlsx folder
         // inside it give no events, and neither does anything below .TemporaryItems. Step 21
         // reports folder 33 with its file, then step 22 reports the macro-enabled folder 38,
         // which is why the .pptx events have the lower numbers.
         insertNodes(db, {root(), folder(30, 2, "Memo.docx.sb-a1b2c3d4-e5f6g7"),
                          folder(31, 30, "Book.xlsx.sb-1a2b3c4d-AbCdEf"), file(32, 31, "x.txt"),
                          folder(33, 2, "Deck.pptx.sb-1a2b3c4d-AbCdEf"), file(34, 33, "y.txt"),
                          folder(35, 2, ".TemporaryItems"), folder(36, 35, "Deck.pptm.sb-1a2b3c4d-AbCdEf"),
                          file(37, 36, "z.txt"), folder(38, 2, "Sheet.xlsm.sb-1a2b3c4d-AbCdEf"),
                          file(39, 38, "w.txt")});
       },
       {{kFlesQuery,
         {deleteEvent(1, {"y.txt", "/Deck.pptx.sb-1a2b3c4d-AbCdEf/y.txt", 0, 34, 33, 0, 100, 200}),
          deleteEvent(
              2, {"Deck.pptx.sb-1a2b3c4d-AbCdEf", "/Deck.pptx.sb-1a2b3c4d-AbCdEf", 1, 33, 2, 0, 100, 200}),
          deleteEvent(3, {"w.txt", "/Sheet.xlsm.sb-1a2b3c4d-AbCdEf/w.txt", 0, 39, 38, 0, 100, 200}),
          deleteEvent(4, {"Sheet.xlsm.sb-1a2b3c4d-AbCdEf", "/Sheet.xlsm.sb-1a2b3c4d-AbCdEf", 1, 38, 2, 0, 100,
                          200})}}}},

      {"times above the 32-bit bound are capped and the files reported",
       23,
       [](io::sqlite::db& db) {
         // Takes the node by value and returns the changed copy, so the file and folder builders
         // can be wrapped in place within the list.
         auto timed = [](Node node, std::int64_t created, std::int64_t modified) {
           node.created = created;
           node.modified = modified;
           return node;
         };
         // Every time above the bound is capped, but an update event goes to files that the rules
         // of step 24 do not filter. Folder 42, x.tmp, thumbs_db, and the files inside folders 48
         // and 50 are therefore capped silently. Node 41 sits exactly on the bound and stays as it
         // is. Nodes 45 and 47 get two events each: step 24 does not know browser downloads yet,
         // and step 32 later reports them deleted with the capped time on the old side.
         insertNodes(
             db,
             {root(), timed(file(40, 2, "big.txt"), 4294967296LL, 10),
              timed(file(41, 2, "exact.txt"), 4294967295LL, 4294967295LL),
              timed(folder(42, 2, "Dir"), 5000000000LL, 200), timed(file(43, 42, "x.tmp"), 5000000000LL, 200),
              timed(file(44, 2, "thumbs_db"), 100, 5000000000LL),
              timed(file(45, 42, "a.crdownload"), 100, 5000000000LL), folder(46, 2, "x.download"),
              timed(file(47, 46, "in.txt"), 100, 6000000000LL), folder(48, 2, "~$x.docx.ab-12345678-123456"),
              timed(file(49, 48, "in2.txt"), 5000000000LL, 200), folder(50, 2, ".temporaryitems"),
              timed(file(51, 50, "f.txt"), 100, 5000000000LL)});
         // Gives event 1 a size of 7 on both sides, which shows that an update event takes its
         // size from the cache row.
         insertCache(db, 40, 7, 7);
       },
       {{kFlesQuery,
         {updateEvent(1, {"big.txt", "/big.txt", 0, 40, 2, 7, 4294967296ULL, 10}, kBound, 10),
          updateEvent(2, {"a.crdownload", "/Dir/a.crdownload", 0, 45, 42, 0, 100, 5000000000ULL}, 100,
                      kBound),
          updateEvent(3, {"in.txt", "/x.download/in.txt", 0, 47, 46, 0, 100, 6000000000ULL}, 100, kBound),
          // Step 32 reports the browser download and the .download folder's contents afterwards.
          deleteEvent(4, {"a.crdownload", "/Dir/a.crdownload", 0, 45, 42, 0, 100, kBound}),
          deleteEvent(5, {"in.txt", "/x.download/in.txt", 0, 47, 46, 0, 100, kBound}),
          deleteEvent(6, {"x.download", "/x.download", 1, 46, 2, 0, 100, 200})}},
        {"SELECT inodeId, createdAtTimestamp, modifiedAtTimestamp FROM fsnodes WHERE inodeId IN "
         "(40, 41, 42, 43, 44, 45, 47, 49, 51) ORDER BY inodeId",
         {{"40", "4294967295", "10"},
          {"41", "4294967295", "4294967295"},
          {"42", "4294967295", "200"},
          {"43", "4294967295", "200"},
          {"44", "100", "4294967295"},
          {"45", "100", "4294967295"},
          {"47", "100", "4294967295"},
          {"49", "4294967295", "200"},
          {"51", "100", "4294967295"}}},
        {"SELECT value FROM counters WHERE key = 'nextFileLevelEventId'", {{"7"}}}},
       {"Fixing Timestamps for inodeId: 42", "Creating UPDATE FLE, eventId: 1", "path: \"/big.txt\""}},

      {"browser and Terramodel temporary files and .download folders are reported deleted",
       31,
       [](io::sqlite::db& db) {
         // An alias counts as ignored before step 32 looks at its extension, so this .part file
         // must not appear among the events.
         Node alias = file(75, 2, "alias.part");
         alias.xattrs = kAlias;
         // Empty attribute text has to read as "no attributes" and not as a damaged archive, so
         // this file is reported like any other .part file, as event 6.
         Node noAttributes = file(76, 2, "empty.part");
         noAttributes.xattrs = "";
         // Two passes give the order of events: single files by rising inode (61, 62, 63, 64, 73,
         // 76), then each outermost .download folder from its deepest node upward. a.partial and
         // d.tmp were filtered before this step and stay silent, as does all that lies below
         // .TemporaryItems. Folder 72 is reported once, within folder 71.
         insertNodes(db, {root(), file(60, 2, "a.partial"), file(61, 2, "a.part"),
                          file(62, 2, "a.crdownload"), file(63, 2, "a.~pr"), file(64, 2, "A.PART"),
                          folder(65, 2, "x.download"), file(66, 65, "c.txt"), file(67, 65, "d.tmp"),
                          folder(68, 2, ".TemporaryItems"), folder(69, 68, "y.download"),
                          file(70, 69, "e.txt"), folder(71, 2, "y.download"), folder(72, 71, "x.download"),
                          file(73, 71, "a.part"), file(74, 72, "f.txt"), alias, noAttributes});
         // The 9 must appear as the size in event 1, while the other deleted files have no cache
         // row and show 0.
         insertCache(db, 61, 9, 9);
       },
       {{kFlesQuery,
         {deleteEvent(1, {"a.part", "/a.part", 0, 61, 2, 9, 100, 200}),
          deleteEvent(2, {"a.crdownload", "/a.crdownload", 0, 62, 2, 0, 100, 200}),
          deleteEvent(3, {"a.~pr", "/a.~pr", 0, 63, 2, 0, 100, 200}),
          deleteEvent(4, {"A.PART", "/A.PART", 0, 64, 2, 0, 100, 200}),
          deleteEvent(5, {"a.part", "/y.download/a.part", 0, 73, 71, 0, 100, 200}),
          deleteEvent(6, {"empty.part", "/empty.part", 0, 76, 2, 0, 100, 200}),
          deleteEvent(7, {"c.txt", "/x.download/c.txt", 0, 66, 65, 0, 100, 200}),
          deleteEvent(8, {"x.download", "/x.download", 1, 65, 2, 0, 100, 200}),
          deleteEvent(9, {"f.txt", "/y.download/x.download/f.txt", 0, 74, 72, 0, 100, 200}),
          // The file pass and the folder pass do not share what they handled.
          deleteEvent(10, {"a.part", "/y.download/a.part", 0, 73, 71, 0, 100, 200}),
          deleteEvent(11, {"x.download", "/y.download/x.download", 1, 72, 71, 0, 100, 200}),
          deleteEvent(12, {"y.download", "/y.download", 1, 71, 2, 0, 100, 200})}},
        {"SELECT count(*) FROM fsnodes", {{"18"}}}}},

      {"sizes at the last consistent state of package members and filtered files",
       36,
       [](io::sqlite::db& db) {
         // Neither name here matches a pattern, so the attributes alone decide: the alias gets its
         // size of 12 copied, and the file with empty attribute text keeps 0.
         Node alias = file(91, 2, "alias");
         alias.xattrs = kAlias;
         Node noAttributes = file(90, 2, "noattrs");
         noAttributes.xattrs = "";
         // Covers each way for a file to be filtered: by its own name (82, 83), by the folder it
         // lies in (86, 88), or as an alias (91). a.crdownload keeps 0 because the rules of step
         // 37 do not include that extension, although step 32 reports it.
         insertNodes(db, {root(), folder(79, 2, "App.pkg"), file(80, 79, "inside"), file(81, 79, "inside2"),
                          file(82, 2, ".profile"), file(83, 2, "data.tmp"), file(84, 2, "a.crdownload"),
                          folder(85, 2, ".TemporaryItems"), file(86, 85, "f"),
                          folder(87, 2, "x.docx.ab-12345678-abcdef"), file(88, 87, "g"),
                          file(89, 2, "plain.txt"), noAttributes, alias});
         // Members of a package have their size copied whatever their names are; "inside" and
         // "inside2" match no pattern.
         dbtest::execScript(db, "UPDATE fsnodes SET packageRoot = 79 WHERE inodeId IN (79, 80, 81)");
         // Each pair is the size and the size at the last consistent state. The copy is made only
         // where the second is 0: inode 80 goes from 0 to 1234, while 81 keeps its 10 although its
         // size is 50.
         const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> cache = {
             {80, {1234, 0}}, {81, {50, 10}}, {82, {5, 0}},  {83, {6, 0}},  {84, {7, 0}},
             {86, {8, 0}},    {88, {9, 0}},   {89, {10, 0}}, {90, {11, 0}}, {91, {12, 0}}};
         for (const auto& [inode, sizes] : cache) {
           insertCache(db, inode, sizes.first, sizes.second);
         }
       },
       {{"SELECT inodeId, sizeAtLastConsistentState FROM cachefiles ORDER BY inodeId",
         {{"80", "1234"},
          {"81", "10"},
          {"82", "5"},
          {"83", "6"},
          {"84", "0"},
          {"86", "8"},
          {"88", "9"},
          {"89", "0"},
          {"90", "0"},
          {"91", "12"}}},
        {"SELECT count(*) FROM fles", {{"0"}}}}},

      {"ignored items get their uploading error, a new metadata version and a working-set anchor",
       65,
       [](io::sqlite::db& db) {
         // With no readable attributes and a plain name, this node must keep error 0 and version
         // 5.
         Node noAttributes = file(108, 2, "empty");
         noAttributes.xattrs = "";
         // Eight of these nodes are ignored, so the anchors run from 100 to 107 and the counter
         // ends at 108. File 105 has an ordinary name and is marked for the .download folder
         // around it. The gap at 103 in the changed ids shows that a plain file uses up no anchor.
         insertNodes(db, {root(), file(100, 2, ".DS_Store"), file(101, 2, "x.crdownload"),
                          file(102, 2, "link"), file(103, 2, "plain.txt"), folder(104, 2, "x.download"),
                          file(105, 104, "in.txt"), folder(106, 2, ".TemporaryItems"), file(107, 106, "g"),
                          noAttributes, file(109, 2, ".hidden")});
         // The extension rows must exist before the two flags are set on them. Starting at version
         // 5 makes the rise to 6 visible. The NULL version of node 109 must count as 0 and end as
         // 1, whereas adding 1 to NULL in SQL would give NULL again.
         dbtest::execScript(db,
                            "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion) "
                            "SELECT inodeId, 0, 0, 5 FROM fsnodes;"
                            "UPDATE fpefsnodes SET isSymlinkNode = 1 WHERE inodeId = 102;"
                            "UPDATE fpefsnodes SET metadataVersion = NULL WHERE inodeId = 109;"
                            "UPDATE fpecounters SET value = 100 WHERE key = 'nextWorkingSetSyncAnchor';");
       },
       {{"SELECT inodeId, uploadingError, metadataVersion FROM fpefsnodes ORDER BY inodeId",
         {{"2", "0", "5"},
          {"100", "1", "6"},
          {"101", "1", "6"},
          {"102", "1", "6"},
          {"103", "0", "5"},
          {"104", "1", "6"},
          {"105", "1", "6"},
          {"106", "1", "6"},
          {"107", "1", "6"},
          {"108", "0", "5"},
          {"109", "1", "1"}}},
        {"SELECT syncAnchor, changedItemId FROM workingsetsyncanchortochangeditem ORDER BY syncAnchor",
         {{"100", "100"},
          {"101", "101"},
          {"102", "102"},
          {"103", "104"},
          {"104", "105"},
          {"105", "106"},
          {"106", "107"},
          {"107", "109"}}},
        {"SELECT value FROM fpecounters WHERE key = 'nextWorkingSetSyncAnchor'", {{"108"}}}}},

      {"a node without its extension row ends the marking; without the anchor counter anchors start at 0",
       65,
       [](io::sqlite::db& db) {
         // All four names are ignored, so what differs between them is the extension row. No root
         // is stored, and a parent without a row simply ends the path.
         insertNodes(db, {file(120, 2, ".a"), file(121, 2, ".b"), file(122, 2, ".c"), file(123, 2, ".d")});
         // Node 122 gets no extension row. Nodes 120 and 121 are marked before it and keep their
         // marks, and 123 is not reached. With the counter gone, the anchors are 0 and 1, and the
         // step does not create the counter again.
         dbtest::execScript(db,
                            "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion) "
                            "VALUES (120, 0, 0, 0), (121, 0, 0, 0), (123, 0, 0, 0);"
                            "DELETE FROM fpecounters;");
       },
       {{"SELECT inodeId, uploadingError FROM fpefsnodes ORDER BY inodeId",
         {{"120", "1"}, {"121", "1"}, {"123", "0"}}},
        {"SELECT syncAnchor, changedItemId FROM workingsetsyncanchortochangeditem ORDER BY syncAnchor",
         {{"0", "120"}, {"1", "121"}}},
        {"SELECT count(*) FROM fpecounters", {{"0"}}}},
       {"No row returned from the query as expected"}},

      {"without the event counter no events are stored, and times are still capped",
       10,
       [](io::sqlite::db& db) {
         // Needed by step 24, not by step 11: the capped time shows that the migration goes on
         // past the point where events could not be numbered.
         Node big = file(132, 2, "big.txt");
         big.created = 5000000000LL;
         insertNodes(db, {root(), folder(130, 2, kDocTemp), file(131, 130, "a.txt"), big});
         // Without a next number no event can be stored, so the temporary folder 130 and its file
         // leave no trace in fles. The last query checks that no step puts the counter back.
         dbtest::execScript(db, "DELETE FROM counters WHERE key = 'nextFileLevelEventId'");
       },
       {{"SELECT count(*) FROM fles", {{"0"}}},
        {"SELECT createdAtTimestamp, modifiedAtTimestamp FROM fsnodes WHERE inodeId = 132",
         {{"4294967295", "200"}}},
        {"SELECT key FROM counters", {{"nextInodeId"}}}}},
  };
}

// A case that fails here may point at a later step than its start version suggests, since each
// database runs through to the newest version.
TEST_F(DataMigrationTest, OlderDatabasesAreRewrittenByTheRulesOfEachStepsTime) {
  runCases(migrationCases());
}

// A damaged parent chain must stop the step with a corruption error, not loop at every start;
// the step's transaction then leaves the file as it was.
TEST_F(DataMigrationTest, ParentChainThatLoopsIsReportedAsCorruption) {
  // One damaged tree and the version just before the step that has to walk it. The extra
  // statements run after the nodes are stored, so they can select from them.
  struct Case {
    const char* name;
    std::int32_t startVersion;
    std::vector<Node> nodes;
    const char* extraSql = "";
  };
  // The time above the bound makes step 24 handle this file and build its path, which climbs from
  // 200 to 201 and back to 200.
  Node late = file(202, 200, "late.txt");
  late.modified = 5000000000LL;
  // In most of these, 200 and 201 name each other as parent, so a walk in either direction returns
  // to where it began. The .tmp file is the shortest such loop, with itself as parent. The last
  // case adds extension rows, because a node without one would end the marking of step 66 with no
  // error.
  const Case cases[] = {
      {"below a temporary folder", 10, {folder(200, 201, kDocTemp), folder(201, 200, "p")}},
      {"the path of a capped file", 23, {folder(200, 201, "a"), folder(201, 200, "b"), late}},
      {"below a .download folder", 31, {folder(200, 201, "x.download"), folder(201, 200, "b")}},
      {"a node that is its own parent", 36, {file(200, 200, "self.tmp")}},
      {"the path of a node being marked",
       65,
       {folder(200, 201, "a"), folder(201, 200, "b")},
       "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion) "
       "SELECT inodeId, 0, 0, 0 FROM fsnodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dbFile = databaseAt(c.startVersion, [&c](io::sqlite::db& db) {
      insertNodes(db, c.nodes);
      dbtest::execScript(db, c.extraSql);
    });
    // The migration has to end by itself with this exception; a walk without a check for repeated
    // nodes would never return here.
    EXPECT_THROW(migrate(dbFile), DatabaseCorruptException);
    io::sqlite::db db(dbFile.string(), kOpenFlags);
    // The version must still equal the start version. That also shows that the first step to run
    // is the one that failed, since a step completed before it would have raised the number.
    EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), std::to_string(c.startVersion));
    EXPECT_EQ(dbtest::scalar(db, "SELECT count(*) FROM fles"), "0");
  }
}

// Attribute text that is neither empty nor a valid archive is an error and not "no attributes", so
// the archive library's own exception reaches the caller.
TEST_F(DataMigrationTest, DamagedAttributesFailTheStepAndLeaveNoEvents) {
  const fs::path dbFile = databaseAt(23, [](io::sqlite::db& db) {
    Node damaged = file(300, 2, "x.txt");
    // Puts the node among those step 24 has to cap, so there is a change that could wrongly remain
    // after the failure.
    damaged.created = 5000000000LL;
    damaged.xattrs = "not an archive";
    insertNodes(db, {root(), damaged});
  });
  EXPECT_THROW(migrate(dbFile), boost::archive::archive_exception);
  io::sqlite::db db(dbFile.string(), kOpenFlags);
  EXPECT_EQ(dbtest::scalar(db, "SELECT version FROM version"), "23");
  EXPECT_EQ(dbtest::scalar(db, "SELECT count(*) FROM fles"), "0");
  // The old time must still be there: the cap and the event belong to one transaction, and keeping
  // one without the other would lose the report of the change.
  EXPECT_EQ(dbtest::scalar(db, "SELECT createdAtTimestamp FROM fsnodes WHERE inodeId = 300"), "5000000000");
}

// The frozen rules of each step, side by side: where they differ from each other and from the
// engine's rules of today is what keeps old steps giving their old answers.
TEST(FrozenNameRulesTest, EachStepJudgesNamesByTheRulesOfItsTime) {
  using Names = std::map<std::string, std::string>;
  // NameCase keeps pointers to these two maps, so they have to live as long as the table of names.
  const Names none;
  const Names alias = migrationutils::readXattrs(kAlias);
  // Each step has its own rule functions in a namespace of its own. Wrapping them in std::function
  // gives them one signature, so a single loop can put the same names to all of them.
  struct Step {
    int number;
    std::function<bool(const std::string&, bool, const Names&)> isIgnorable;
    std::function<bool(const std::string&)> isInFilteredFolder;
  };
  // The order matters: position s here is read against character s of each verdict string.
  const std::vector<Step> steps = {
      {11, [](auto& n, bool f, auto& x) { return step11::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step11::old::isInFilteredFolder(p); }},
      {21, [](auto& n, bool f, auto& x) { return step21::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step21::old::isInFilteredFolder(p); }},
      {22, [](auto& n, bool f, auto& x) { return step22::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step22::old::isInFilteredFolder(p); }},
      {24, [](auto& n, bool f, auto& x) { return step24::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step24::old::isInFilteredFolder(p); }},
      {32, [](auto& n, bool f, auto& x) { return step32::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step32::old::isInFilteredFolder(p); }},
      {37, [](auto& n, bool f, auto& x) { return step37::old::isIgnorable(n, f, {x}); },
       [](auto& p) { return step37::old::isInFilteredFolder(p); }},
      {66,
       [](auto& n, bool f, auto& x) {
         // Step 66 takes a second flag beside the attributes, which says whether the node is a
         // symlink. It stays false here so that just name and attributes decide.
         return step66::old::isIgnorable(n, f, {x, false});
       },
       [](auto& p) { return step66::old::isInFilteredFolder(p); }},
  };

  // Verdicts in the order of `steps`: 11 21 22 24 32 37 66.
  struct NameCase {
    // Holds one digit per step, 1 meaning ignored. A step added to the list needs a digit at the
    // same place in each string.
    std::string name;
    bool isFile;
    const char* verdicts;
    const Names* xattrs;
  };
  // A 0 is often what makes a step work: "a.crdownload" is 0 for step 32 because that step reports
  // files which were not ignored until then. Verdicts do not simply grow with the step number
  // either: the .xlsm folder and "m.nwd~" are 1 for step 32, 0 for step 37 and 1 again for step
  // 66.
  const std::vector<NameCase> names = {
      {"Thumbs.db", true, "1111111", &none},
      {"thumbs_db", true, "1111110", &none},  // unescaped dots match any character
      {"xDS_Store", true, "1111110", &none},
      {"A1B2C3D4", true, "1111111", &none},
      {"a1b2c3d4", true, "0000000", &none},
      {"a.partial", true, "1111111", &none},
      {"a.crdownload", true, "0000001", &none},
      {"a.part", true, "0000001", &none},
      {"m.nwd~", true, "0000101", &none},
      {"m.~pr", true, "0000001", &none},
      {"m.~neo", true, "0000001", &none},
      {"a.tmp", false, "0000000", &none},  // files-only patterns never judge folders
      {"plain", true, "1111111", &alias},
      {"plain", false, "1111111", &alias},
      {"Report.docx.sb-1a2b3c4d-AbCdEf", false, "0111111", &none},
      {"Book.xlsx.sb-1a2b3c4d-AbCdEf", false, "0011111", &none},
      {"Sheet.xlsm.sb-1a2b3c4d-AbCdEf", false, "0000101", &none},
      {"Report.docx.sb-1a2b3c4d-AbCdEfG", false, "0000001", &none},  // whole-name matches end at the 6
      {"x.download", false, "0000001", &none},
      {"(A Document Being Saved By App)", false, "0000101", &none},
      {"x (A Document Being Saved By App) y", false, "0000001", &none},
  };
  // .TemporaryItems counts as the first component alone, in any case of letters, and then covers
  // itself too. A temporary document folder counts at any depth, but just for what lies below it.
  const std::vector<std::pair<std::string, const char*>> paths = {
      {"/.temporaryitems/a", "1111111"},
      {"/.TemporaryItems", "1111111"},
      {"/x/.TemporaryItems/a", "0000000"},
      {"/Memo.docx.sb-a1b2c3d4-e5f6g7/a", "0111111"},
      {"/Memo.docx.sb-a1b2c3d4-e5f6g7", "0000000"},  // the item itself is not tested
      {"/x.download/a", "0000001"},
      {"/a/Book.xlsm.sb-1a2b3c4d-AbCdEf/b/c", "0000101"},
  };

  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    for (const NameCase& c : names) {
      // The message names step, item and kind, because the loops would otherwise report a bare
      // true or false with no hint of the row.
      EXPECT_EQ(step.isIgnorable(c.name, c.isFile, *c.xattrs), c.verdicts[s] == '1')
          << "step " << step.number << ": " << c.name << (c.isFile ? " (file)" : " (folder)");
    }
    for (const auto& [path, verdicts] : paths) {
      EXPECT_EQ(step.isInFilteredFolder(path), verdicts[s] == '1') << "step " << step.number << ": " << path;
    }
  }
  // Being a symlink is enough by itself; name and attributes here give no reason to ignore the
  // file.
  EXPECT_TRUE(step66::old::isIgnorable("plain.txt", true, {none, true}));
}

}  // namespace
}  // namespace kiv
