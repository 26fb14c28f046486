// The per-folder passes of steps 37 and 66 against a plain per-node judgement: the same rows for
// a generated tree of names the expressions match, nearly match or match only by their anchors.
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
using dbtest::Rows;

// Checks two migration steps against a slow but simple second calculation. A generated tree is
// stored in two databases of the same version; one is changed by the step's own alter, the other
// by SQL run for each node that the plain rules judge ignored. Every row of every table must then
// agree. Both sides start from identical data, and for step 66 the nodes must also be visited in
// the same order, because each marked node takes the next anchor.
class FolderPassMigrationTest : public dbtest::OlderDatabaseTest {};

// The judgement of one node as the rules state it, with nothing worked out ahead: the whole path
// read up the parent chain for the node, every expression run on its own text.
struct PlainRules {
  std::vector<std::pair<boost::regex, bool>> ignorable;  // expression, files only
  // Kept as a function because the two steps differ in more than the expression: step 37 needs the
  // whole name to match, and step 66 accepts a match anywhere within it.
  std::function<bool(const std::string&)> isTemporaryFolder;

  // Searches within the name, so an expression without anchors also matches in the middle. Those
  // marked files-only are skipped for folders: a folder called "a.tmp" is not ignored for its
  // extension.
  bool matchesName(const std::string& name, bool isFile) const {
    for (const auto& [expression, filesOnly] : ignorable) {
      if ((!filesOnly || isFile) && boost::regex_search(name, expression)) {
        return true;
      }
    }
    return false;
  }
  // Any one of four reasons is enough. The temporary-folder test applies to folders alone, while
  // alias attributes and the symlink flag count for files and folders alike.
  bool isIgnorable(const std::string& name, bool isFile, const datamigration::XattrMap& xattrs,
                   bool isSymlink) const {
    return (!isFile && isTemporaryFolder(name)) || matchesName(name, isFile) ||
           datamigration::isAliasFile(xattrs) || isSymlink;
  }
  // Looks at the folders around an item, not at the item itself, with one exception: a first
  // component of .TemporaryItems filters that folder as well. A node name that holds a slash, such
  // as "a/b", counts as two components here.
  bool isInFilteredFolder(const fs::path& path) const {
    std::vector<std::string> components;
    for (const fs::path& component : path) {
      components.push_back(component.string());
    }
    // Iterating an absolute path yields "/" as its first component, which is not a folder name and
    // has to be stepped over.
    std::size_t first = !components.empty() && components.front() == "/" ? 1 : 0;
    if (first < components.size() && boost::algorithm::iequals(components[first], ".TemporaryItems")) {
      return true;
    }
    // The last component is the item and is left out: "/Memo.docx.sb-a1b2c3d4-e5f6g7/a" tests the
    // Memo folder, while the path without "/a" tests nothing. Writing i + 1 on the left avoids
    // subtracting from a size of 0, which would wrap round.
    for (std::size_t i = first; i + 1 < components.size(); ++i) {
      if (isTemporaryFolder(components[i])) {
        return true;
      }
    }
    return false;
  }
};

// One expression per pattern, compiled from the step's frozen lists.
std::vector<std::pair<boost::regex, bool>> plainExpressions(
    const datamigration::UnsyncableFilePatterns& constants) {
  std::vector<std::pair<boost::regex, bool>> list;
  // The patterns are grouped by reason, but a judgement needs no more than yes or no, so the
  // groups are flattened into one list.
  for (const auto& [reason, patterns] : constants.IGNORABLE_FILE_PATTERNS) {
    for (const datamigration::FileNamePattern& pattern : patterns) {
      list.emplace_back(
          boost::regex(pattern.regex,
                       pattern.caseSensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase),
          pattern.filterFilesOnly);
    }
  }
  return list;
}

PlainRules plainRules37() {
  // Being static, the expression is compiled once and outlives this function, so the returned
  // lambda can use it without a capture. The extension may be absent but both dots may not:
  // "Memo.sb-a1b2c3d4-e5f6g7" has one dot too few and does not match.
  static const boost::regex office(".*[.](doc|docx|xlsx|pptx)?[.].{2}-.{8}-.{6}",
                                   boost::regex::perl | boost::regex::icase);
  return {plainExpressions(step37::old::g_unsyncable_file_patterns_constants),
          [](const std::string& name) { return boost::regex_match(name, office); }};
}

PlainRules plainRules66() {
  // Adds the three macro-enabled extensions to the list of step 37. As it is searched for and not
  // matched whole, "M.docx.sb-a1b2c3d4-e5f6g7x" counts here and does not count for step 37.
  static const boost::regex office(".*[.](doc|docx|docm|xlsx|xlsm|pptx|pptm)?[.].{2}-.{8}-.{6}",
                                   boost::regex::perl | boost::regex::icase);
  // Case matters in this expression and the next, unlike the one above: "x.download" matches and
  // "X.DOWNLOAD" does not.
  static const boost::regex download(".*[.]download", boost::regex::perl);
  // Needs at least one word character after "By ", then accepts whatever comes before the closing
  // bracket, so "App 2" is fine.
  static const boost::regex beingSaved("\\(A Document Being Saved By \\w.*\\)", boost::regex::perl);
  return {plainExpressions(step66::old::g_unsyncable_file_patterns_constants), [](const std::string& name) {
            return boost::regex_search(name, office) || boost::regex_search(name, download) ||
                   boost::regex_search(name, beingSaved);
          }};
}

// Names that the expressions match, nearly match, or match only through their line anchors.
const std::vector<std::string> kNameStems = {"Report",
                                             ".hidden",
                                             "x.bak",
                                             "x.BAK",
                                             "x.bakk",
                                             "thumbs.db",
                                             "Thumbs_db",
                                             "thumbs.dbx",
                                             "desktop.ini",
                                             ".DS_Store",
                                             "xDS_Store",
                                             "Icon\r",
                                             "Icon",
                                             "A1B2C3D4",
                                             "a1b2c3d4",
                                             "A1B2C3D",
                                             "~$lock",
                                             "a~b",
                                             "x.tmp",
                                             "x.TMP",
                                             "x.tmpl",
                                             "tmp",
                                             "x.partial",
                                             "x.part",
                                             "x.crdownload",
                                             "x.qbi",
                                             "x.lnk",
                                             "x.nwd~",
                                             "x.nfw~",
                                             "x.~pr",
                                             "a.~neo",
                                             "a.~nlk",
                                             ".~neo",
                                             "ok\n.hidden",
                                             "ok\nx.tmp\nok",
                                             "a\r~b",
                                             "\xc3\xa9.TMP",
                                             "\xc4\xb0.tmp",
                                             "x.tmp ",
                                             "x.download",
                                             "X.DOWNLOAD",
                                             ".TemporaryItems",
                                             ".temporaryitems",
                                             "Memo.docx.sb-a1b2c3d4-e5f6g7",
                                             "Memo.xlsm.sb-a1b2c3d4-e5f6g7",
                                             "Memo.docx.sb-a1b2c3d-e5f6g7",
                                             "Memo.sb-a1b2c3d4-e5f6g7",
                                             "M.docx.sb-a1b2c3d4-e5f6g7x",
                                             "(A Document Being Saved By App)",
                                             "x (A Document Being Saved By App 2) y",
                                             "a/b",
                                             "/lead",
                                             "trail/",
                                             "/",
                                             "",
                                             ".",
                                             "..",
                                             "\xe6\x96\x87.txt"};

// A node with all that either step reads. A packageRoot of 0 means that the node belongs to no
// package; the symlink flag goes into the extension row and so matters to step 66 alone.
struct GeneratedNode {
  std::int64_t inode;
  std::int64_t parent;
  std::string name;
  bool isFile;
  std::string xattrs;
  bool isSymlink;
  std::int64_t packageRoot;
};

// A tree of folders up to five deep with every stem as a file and as a folder name, at the top
// level and below, and names
// made of two stems, in a fixed pseudo-random arrangement; a few aliases, symlinks and legacy
// package members; some nodes whose parent has no row.
std::vector<GeneratedNode> generatedTree() {
  // The fixed seed makes a failure repeatable. The distributions and the shuffle may still differ
  // between standard libraries, so the tests below ask for minimum counts and not for exact ones.
  std::mt19937 random(20240611);
  std::vector<GeneratedNode> nodes{{2, 0, "", false, migrationutils::writeXattrs({}), false, 0}};
  std::vector<std::pair<std::int64_t, int>> folders{{2, 0}};  // inode, depth
  // The explicit length of 10 keeps the two zero bytes at the end, which conversion from a plain
  // literal would cut off.
  const std::string alias =
      migrationutils::writeXattrs({{"com.apple.FinderInfo", std::string("fdrpMACS\0\0", 10)}});
  // Starting at 100 keeps generated inodes clear of the root, 2, and of 7, which stands for a
  // parent without a row.
  std::int64_t next = 100;
  // Both ends of the distribution are inclusive, hence n - 1. The argument must be at least 1, as
  // 0 would wrap round.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 12; ++round) {
    for (std::size_t stem = 0; stem < kNameStems.size(); ++stem) {
      for (const bool isFile : {true, false}) {
        std::string name = kNameStems[stem];
        // Rounds 0, 3, 6 and 9 use the stem as it is, 1, 4, 7 and 10 put another stem before it,
        // and 2, 5, 8 and 11 put one after it. A suffix can spoil a match at the end of a name,
        // and a prefix one at the start.
        if (round % 3 == 1) {
          name = kNameStems[pick(kNameStems.size())] + kNameStems[stem];
        } else if (round % 3 == 2) {
          name += kNameStems[pick(kNameStems.size())];
        }
        // The first round puts every stem at the top level.
        const auto [parent, depth] = round == 0 ? folders.front() : folders[pick(folders.size())];
        const std::int64_t inode = next++;
        // One draw from 0 to 39 picks at most one oddity per node: 0 a parent without a row, 1 an
        // alias, 2 empty attribute text, 3 a symlink, 4 a package member if it is a file.
        const int kind = static_cast<int>(pick(40));
        nodes.push_back({inode, kind == 0 ? 7 : parent, name, isFile,
                         kind == 1 ? alias : (kind == 2 ? std::string() : migrationutils::writeXattrs({})),
                         kind == 3, isFile && kind == 4 ? parent : 0});
        // Depth is that of the chosen parent, so folders reach level 5 and those at level 5 take
        // no children. A folder with the missing parent is added too, which gives whole subtrees
        // that do not reach the root.
        if (!isFile && depth < 5) {
          folders.emplace_back(inode, depth + 1);
        }
      }
    }
  }
  // Keeps the root first and mixes the rest, so children may come before their parents and nothing
  // can rely on parents being stored first.
  std::shuffle(nodes.begin() + 1, nodes.end(), random);
  return nodes;
}

// Called twice with the same nodes, once for each database of a pair. Nothing in it is random, so
// both start with equal rows.
void insertGenerated(io::sqlite::db& db, const std::vector<GeneratedNode>& nodes, bool withFpeRows) {
  io::sqlite::stmt insert(
      db,
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, inodeId, packageRoot) VALUES (?, ?, 420, ?, 1, 1, 0, 0, 0, ?, 0, 0, 0, ?, ?)");
  // One transaction for the whole tree; SQLite would otherwise commit each insert on its own,
  // which is far slower.
  db.exec("BEGIN");
  std::optional<io::sqlite::stmt> fpe;
  if (withFpeRows) {
    fpe.emplace(
        db,
        "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion, isSymlinkNode) "
        "VALUES (?, 0, 0, ?, ?)");
  }
  for (const GeneratedNode& node : nodes) {
    insert.reset();
    insert.bind()
        .int64(1, node.isFile ? 1 : 0)
        .int64(2, node.parent)
        .text(3, node.name)
        .text(4, node.xattrs)
        .int64(5, node.inode)
        .int64(6, node.packageRoot);
    insert.step();
    if (fpe) {
      fpe->reset();
      // Metadata versions vary between 0, 1 and 2, so a step that set a fixed version instead of
      // adding 1 would show up.
      fpe->bind().int64(1, node.inode).int64(2, node.inode % 3).int64(3, node.isSymlink ? 1 : 0);
      fpe->step();
    }
    // Files whose inode is a multiple of 5 have no cache row. Of the rest, multiples of 7 already
    // hold a consistent size of 3, which step 37 must keep: inode 112 stays at 3, while 113, if
    // filtered, goes from 0 to 1113.
    if (node.isFile && node.inode % 5 != 0) {
      insertCache(db, node.inode, 1000 + node.inode, node.inode % 7 == 0 ? 3 : 0);
    }
  }
  db.exec("COMMIT");
}

// Every row of every table, table by table.
std::map<std::string, Rows> everyRow(io::sqlite::db& db);

void expectSameRows(io::sqlite::db& actual, io::sqlite::db& expected) {
  const auto actualTables = everyRow(actual);
  const auto expectedTables = everyRow(expected);
  // Stops this function when the numbers of tables differ, since a lookup by name further down
  // would throw for a missing table.
  ASSERT_EQ(actualTables.size(), expectedTables.size());
  for (const auto& [table, rows] : expectedTables) {
    const Rows& got = actualTables.at(table);
    EXPECT_EQ(got.size(), rows.size()) << table;
    int shown = 0;
    // Compares the rows both sides have and shows at most five differences per table, so one
    // shifted anchor does not print thousands of rows.
    for (std::size_t i = 0; i < std::min(got.size(), rows.size()) && shown < 5; ++i) {
      if (got[i] != rows[i]) {
        ++shown;
        EXPECT_EQ(got[i], rows[i]) << table << " row " << i;
      }
    }
  }
}

std::map<std::string, Rows> everyRow(io::sqlite::db& db) {
  std::map<std::string, Rows> tables;
  for (const auto& row :
       dbtest::query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // The fixed order lets rows be compared by position. It needs tables that have a rowid, which
    // SQLite leaves out for those declared WITHOUT ROWID.
    tables[row[0]] = dbtest::query(db, "SELECT * FROM \"" + row[0] + "\" ORDER BY rowid");
  }
  return tables;
}

TEST_F(FolderPassMigrationTest, FolderPassesGiveTheRowsOfAPlainPerNodeJudgement) {
  const std::vector<GeneratedNode> nodes = generatedTree();
  const PlainRules rules37 = plainRules37();
  const PlainRules rules66 = plainRules66();
  // Points into the vector of nodes, which is const and so does not move its elements while the
  // map is in use.
  std::map<std::int64_t, const GeneratedNode*> byInode;
  for (const GeneratedNode& node : nodes) {
    byInode[node.inode] = &node;
  }
  // Climbs until a parent has no entry: at the root, whose parent is 0, or at a node below the
  // absent inode 7. The climb ends because the generator picks each parent from folders made
  // earlier, so no loop can arise.
  const auto nodePath = [&](const GeneratedNode& node) {
    fs::path parentPath;
    for (auto up = byInode.find(node.parent); up != byInode.end(); up = byInode.find(up->second->parent)) {
      parentPath = fs::path(up->second->name) / parentPath;
    }
    return fs::path("/") / parentPath / node.name;
  };

  {
    SCOPED_TRACE("step 37");
    const fs::path stepped = databaseAt(36, [&](io::sqlite::db& db) { insertGenerated(db, nodes, false); });
    const fs::path plain = databaseAt(36, [&](io::sqlite::db& db) { insertGenerated(db, nodes, false); });
    {
      io::sqlite::db db(stepped.string(), kOpenFlags);
      db.exec("BEGIN");
      // Calls the step directly, so no other step adds changes of its own. The surrounding
      // transaction is the caller's task here.
      _37_UpdateSizeAtLastConsistentState::alter(db, logs_);
      db.exec("COMMIT");
    }
    io::sqlite::db db(plain.string(), kOpenFlags);
    // The package rule comes first and looks at no names. The condition on 0 keeps sizes that are
    // already set, as the per-node update below does.
    db.exec(
        "UPDATE cachefiles SET sizeAtLastConsistentState = size WHERE inodeId IN (SELECT inodeId FROM "
        "fsnodes WHERE isFile = 1 AND packageRoot <> 0) AND sizeAtLastConsistentState = 0");
    int judgedIn = 0;
    db.exec("BEGIN");
    for (const GeneratedNode& node : nodes) {
      const fs::path path = nodePath(node);
      // Judges the last component of the path and not the stored name: a node named "a/b" is
      // judged as "b", with "a" as a folder around it.
      if (node.isFile && (rules37.isIgnorable(path.filename().string(), true,
                                              migrationutils::readXattrs(node.xattrs), false) ||
                          rules37.isInFilteredFolder(path))) {
        ++judgedIn;
        dbtest::execScript(db,
                           "UPDATE cachefiles SET sizeAtLastConsistentState = size WHERE "
                           "sizeAtLastConsistentState = 0 AND inodeId = " +
                               std::to_string(node.inode));
      }
    }
    db.exec("COMMIT");
    // Guards against a test that passes because hardly any node was filtered, in which case two
    // untouched databases would agree as well.
    EXPECT_GT(judgedIn, 100);
    io::sqlite::db steppedDb(stepped.string(), kOpenFlags);
    expectSameRows(steppedDb, db);
  }

  {
    SCOPED_TRACE("step 66");
    const fs::path stepped = databaseAt(65, [&](io::sqlite::db& db) {
      insertGenerated(db, nodes, true);
      // A start other than 0 shows that the step continues from the stored counter. The variable
      // anchor below has to begin at the same number.
      db.exec("UPDATE fpecounters SET value = 40 WHERE key = 'nextWorkingSetSyncAnchor'");
    });
    const fs::path plain = databaseAt(65, [&](io::sqlite::db& db) {
      insertGenerated(db, nodes, true);
      db.exec("UPDATE fpecounters SET value = 40 WHERE key = 'nextWorkingSetSyncAnchor'");
    });
    {
      io::sqlite::db db(stepped.string(), kOpenFlags);
      db.exec("BEGIN");
      _66_AddUploadingError::alter(db, logs_);
      db.exec("COMMIT");
    }
    io::sqlite::db db(plain.string(), kOpenFlags);
    // The step adds this column itself, so the plain side has to add it by hand, with the same
    // default and position, before rows can agree.
    db.exec("ALTER TABLE fpefsnodes ADD COLUMN uploadingError INTEGER DEFAULT 0 NOT NULL");
    std::int64_t anchor = 40;
    // The step visits the nodes in the order of its selection.
    db.exec("BEGIN");
    for (const auto& row :
         dbtest::query(db, "SELECT inodeId, isFile, parentInodeId, name, xattrs FROM fsnodes")) {
      const GeneratedNode& node = *byInode.at(std::stoll(row[0]));
      const fs::path path = nodePath(node);
      if (rules66.isIgnorable(path.filename().string(), node.isFile, migrationutils::readXattrs(node.xattrs),
                              node.isSymlink) ||
          rules66.isInFilteredFolder(path)) {
        const std::string inode = std::to_string(node.inode);
        // Does the three things the step does for an ignored node: mark it and raise its version,
        // record the change under the current anchor, and move the counter on. The counter is
        // written each time, so it ends one past the last anchor used.
        dbtest::execScript(
            db,
            "UPDATE fpefsnodes SET uploadingError = 1, metadataVersion = metadataVersion + 1 WHERE inodeId "
            "= " +
                inode +
                "; INSERT INTO workingsetsyncanchortochangeditem (syncAnchor, changedItemId) VALUES (" +
                std::to_string(anchor) + ", " + inode + "); UPDATE fpecounters SET value = " +
                std::to_string(anchor + 1) + " WHERE key = 'nextWorkingSetSyncAnchor'");
        ++anchor;
      }
    }
    db.exec("COMMIT");
    // The anchor starts at 40, so this asks for more than 160 marked nodes.
    EXPECT_GT(anchor, 200);
    io::sqlite::db steppedDb(stepped.string(), kOpenFlags);
    expectSameRows(steppedDb, db);
  }
}

}  // namespace
}  // namespace kiv
