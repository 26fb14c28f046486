/*
 * Exercises the SQLite-backed item table through its public calls, each test working on its own
 * items.db inside a temporary folder. Tests of older files first write the earlier schema with raw
 * SQL, close that handle, and only then let ItemTable open the file and convert it. Others fill a
 * fresh table with put and compare what the path, size and change queries give back. Two tests
 * open the same file with a second ItemTable, so that what they read must have come from disk
 * rather than from the first object.
 */
#include "platform/fileprovider/store.h"

#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/testsupport.h"

namespace {

namespace store = kiv::platform::fileprovider::store;

// The schema created here has six columns. After migration the old values must still be there,
// while fields it had no column for read as empty or, for contentVersion, as no value.
TEST(ItemTableTest, TableOfTheFirstFormIsMigratedWithItsRowsKept) {
  kiv::test::TempDir dir;
  const auto file = dir / "items.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items (identifier TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, "
                           "materialized INTEGER NOT NULL, dirty INTEGER NOT NULL, pending INTEGER NOT NULL, "
                           "content BLOB);"
                           "INSERT INTO items VALUES ('1', 'a/b', 0, 1, 0, x'00ff');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before ItemTable opens the file, so that the migration does not compete with another
    // connection.
    sqlite3_close(db);
  }
  store::ItemTable table(file);
  auto row = table.byIdentifier("1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "a/b");
  EXPECT_TRUE(row->dirty);
  // The length is passed because the value starts with a NUL byte, at which a plain C string would
  // end. Both bytes must survive, so the blob may not be cut at the NUL.
  EXPECT_EQ(row->content, std::string("\0\xff", 2));
  EXPECT_EQ(row->name, "");
  EXPECT_EQ(row->contentVersion, std::nullopt);

  // Fills columns the old schema lacked, so that the comparison of whole rows after reopening
  // covers them too. The version again begins with a NUL byte.
  row->name = "b";
  row->parent = "2";
  row->folder = true;
  row->contentVersion = std::string("\0v", 2);
  row->refusal = R"({"code":-1001})";
  table.put(*row);
  // Eight zero bytes must come back at full length and stay distinct from having no anchor, the
  // state that setting nullopt brings about below.
  table.setAnchor("NSFileProviderWorkingSetContainerItemIdentifier", std::string(8, '\0'));
  // Opening it again finds the new form as it was left.
  store::ItemTable again(file);
  // Both sides are optionals, so this also fails if the row is missing after the reopening.
  EXPECT_EQ(again.byIdentifier("1"), row);
  EXPECT_EQ(again.childrenOf("2").size(), 1u);
  EXPECT_EQ(again.anchor("NSFileProviderWorkingSetContainerItemIdentifier"), std::string(8, '\0'));
  again.setAnchor("NSFileProviderWorkingSetContainerItemIdentifier", std::nullopt);
  EXPECT_EQ(again.anchor("NSFileProviderWorkingSetContainerItemIdentifier"), std::nullopt);
}

// The expected order goes by depth, then by bytes. So a/b/c comes last, although byte order alone
// would put it right after a/b.
TEST(ItemTableTest, RowsBelowAPathAreThoseOfItsFolderOnlyParentsFirst) {
  kiv::test::TempDir dir;
  store::ItemTable table(dir / "items.db");
  // Names that sort just before and after the folder's own slash, and bytes past ASCII.
  for (const char* path :
       {"a/b/c", "a", "ab", "a/b", "a%", "a_/x", "a-b", "a.b/c", "a0", "a/\xc3\xa9", "a/0", "b/a"}) {
    // The slash is byte 0x2f; '-' (0x2d) and '.' (0x2e) sort before it and '0' (0x30) right after,
    // so a range with a wrong bound would let in a-b, a.b/c or a0.
    store::ItemRow row;
    row.identifier = path;
    row.path = path;
    table.put(row);
  }
  std::vector<std::string> paths;
  for (const auto& row : table.atOrBelow("a")) {
    paths.push_back(row.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/0", "a/b", "a/\xc3\xa9", "a/b/c"}));
  // The empty path stands for the root and takes in all 12 rows, b/a included.
  EXPECT_EQ(table.atOrBelow("").size(), 12u);
  EXPECT_EQ(table.atOrBelow("a/b/c").size(), 1u);
  EXPECT_TRUE(table.atOrBelow("a/b/c/d").empty());
  // The exception must both undo the removal and reach the caller, who would otherwise take the
  // work as done.
  EXPECT_THROW(table.transaction([&] {
    table.remove("a");
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  EXPECT_TRUE(table.byIdentifier("a"));
  // Inside another, a transaction that throws undoes its own changes only.
  table.transaction([&] {
    // The inner exception is caught inside the outer callback, so the outer transaction still
    // commits: ab stays removed while a is restored.
    table.remove("ab");
    EXPECT_THROW(table.transaction([&] {
      table.remove("a");
      throw std::runtime_error("undone");
    }),
                 std::runtime_error);
  });
  EXPECT_TRUE(table.byIdentifier("a"));
  EXPECT_FALSE(table.byIdentifier("ab"));
}

// Pending rows are found below a path by prefix, never by pattern; one whose path left the domain
// ("/...") is below every path.
TEST(ItemTableTest, PendingBelowAPathIsFoundByItsPrefix) {
  kiv::test::TempDir dir;
  store::ItemTable table(dir / "items.db");
  const auto put = [&](const std::string& path, bool pending) {
    store::ItemRow row;
    row.identifier = path;
    row.path = path;
    row.pending = pending;
    table.put(row);
  };
  put("docs", false);
  put("docs/a.txt", true);
  put("docs-old/b.txt", true);
  put("d_cs/c.txt", true);
  put("music/x", false);
  struct Case {
    const char* path;
    bool pending;
  };
  // A match must be the whole path or end at a slash, so doc is false although docs/a.txt begins
  // with it. docs is true only through its child, its own row not being pending. d% is false
  // because the percent sign is taken literally; as a wildcard it would match docs/a.txt.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"docs", true},
                                         {"docs/a.txt", true},
                                         {"doc", false},
                                         {"d_cs", true},
                                         {"d%", false},
                                         {"music", false},
                                         {"music/x", false}}) {
    EXPECT_EQ(table.anyPendingAtOrBelow(c.path), c.pending) << c.path;
  }
  // The cases above found music false, so the answer can now turn true only through this row,
  // whose path begins with a slash.
  put("/removed-1", true);
  EXPECT_TRUE(table.anyPendingAtOrBelow("music"));
}

// The size a file not fetched yet shows: the reported size where it is a count of bytes, else the
// size of the content kept for the fetch; none for what has its own size.
// A table written before the reported sizes were kept apart has them read out of its reports once.
TEST(ItemTableTest, SizesOfATableFromBeforeTheirColumnAreTakenFromTheReports) {
  kiv::test::TempDir dir;
  const auto file = dir / "items.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // This schema holds the report's text but no separate size. One report is readable and one is
    // not JSON, so the migration must get past a bad row without failing.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE items (identifier TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, "
                     "materialized INTEGER NOT NULL, dirty INTEGER NOT NULL, pending INTEGER NOT NULL, "
                     "content BLOB, name TEXT NOT NULL DEFAULT '', parent TEXT NOT NULL DEFAULT '', "
                     "folder INTEGER NOT NULL DEFAULT 0, content_version BLOB, metadata_version BLOB, "
                     "reported TEXT NOT NULL DEFAULT '', refusal TEXT NOT NULL DEFAULT '');"
                     "INSERT INTO items (identifier, path, materialized, dirty, pending, parent, reported) "
                     "VALUES ('1', 'f/a', 0, 0, 0, 'f', '{\"documentSize\":42}'), "
                     "('2', 'f/b', 0, 0, 0, 'f', 'not json');",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  store::ItemTable table(file);
  EXPECT_EQ(table.datalessSize("f/a"), 42u);
  // This file has neither a usable report nor content, so its size is 0 rather than no value, and
  // the folder listing still counts it.
  EXPECT_EQ(table.datalessSize("f/b"), 0u);
  EXPECT_EQ(table.datalessSizesOf("f").size(), 2u);
}

// Each case goes through both the single lookup and the folder listing, which must agree.
// documentSize counts only as a whole number not below zero; otherwise the content's length is
// used, or 0 without content. Fetched files and folders give no size.
TEST(ItemTableTest, SizesOfFilesNotFetchedComeFromTheReportOrTheContent) {
  kiv::test::TempDir dir;
  store::ItemTable table(dir / "items.db");
  struct Case {
    const char* name;
    bool materialized;
    bool folder;
    const char* reported;
    std::optional<std::string> content;
    std::optional<std::uint64_t> size;
  };
  // 12345678901 does not fit in 32 bits, so a narrowed value would show. A report of -4 with nine
  // bytes of content gives 9, and 2.5 with five bytes gives 5. The text "7" is not converted to a
  // number and, with no content, gives 0.
  const std::vector<Case> cases{
      {"reported", false, false, R"({"documentSize":12345678901})", std::nullopt, 12345678901u},
      {"reported-over-content", false, false, R"({"documentSize":3})", std::string(9, 'c'), 3u},
      {"negative", false, false, R"({"documentSize":-4})", std::string(9, 'c'), 9u},
      {"fraction", false, false, R"({"documentSize":2.5})", std::string(5, 'c'), 5u},
      {"text", false, false, R"({"documentSize":"7"})", std::nullopt, 0u},
      {"not-json", false, false, "{documentSize", std::string(6, 'c'), 6u},
      {"empty-report", false, false, "", std::string(2, 'c'), 2u},
      {"fetched", true, false, R"({"documentSize":99})", std::nullopt, std::nullopt},
      {"folder", false, true, R"({"documentSize":99})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    store::ItemRow row;
    row.identifier = c.name;
    row.path = std::string("f/") + c.name;
    row.parent = "f";
    row.materialized = c.materialized;
    row.folder = c.folder;
    row.reported = c.reported;
    row.content = c.content;
    table.put(row);
  }
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [path, size] : table.datalessSizesOf("f")) {
    sizes.emplace(path, size);
  }
  for (const Case& c : cases) {
    const std::string path = std::string("f/") + c.name;
    EXPECT_EQ(table.datalessSize(path), c.size) << c.name;
    // A path absent from the listing becomes nullopt, which is what datalessSize gives for the
    // fetched file and the folder, so one expected value serves both queries.
    EXPECT_EQ(sizes.count(path) ? std::optional<std::uint64_t>(sizes.at(path)) : std::nullopt, c.size)
        << c.name;
  }
  EXPECT_EQ(table.datalessSize("f/none"), std::nullopt);
  // No row was written for f itself; the rows that name it are enough.
  EXPECT_TRUE(table.hasChildren("f"));
  EXPECT_FALSE(table.hasChildren("f/reported"));
}

// The set follows every write of a row, whoever writes it, and its history survives reopening.
TEST(ItemTableTest, MaterializedSetFollowsTheRowsAndSurvivesReopening) {
  kiv::test::TempDir dir;
  const auto file = dir / "items.db";
  const auto row = [](const std::string& id, bool materialized) {
    store::ItemRow r;
    r.identifier = id;
    r.path = id;
    r.materialized = materialized;
    return r;
  };
  std::string epoch;
  std::uint64_t start = 0;
  {
    // Counted from start, the changes are a in (1), c in (2), c out (3), b in (4), a out (5), b
    // out (6) and b in again (7). The scope ends this table before the file is opened again.
    store::ItemTable table(file);
    const auto state = table.materializedState();
    epoch = state.epoch;
    start = state.generation;
    EXPECT_EQ(epoch.size(), 16u);
    table.put(row("a", true));
    table.put(row("b", false));  // a placeholder is no change
    table.put(row("c", true));
    table.put(row("a", true));   // written again unchanged: no change
    table.put(row("c", false));  // made a placeholder again: leaves the set
    table.put(row("b", true));
    table.remove("a");
    table.remove("b");
    table.put(row("b", true));  // back: only its last change counts
  }
  store::ItemTable table(file);
  const auto state = table.materializedState();
  EXPECT_EQ(state.epoch, epoch);
  EXPECT_EQ(state.generation, start + 7);
  std::vector<std::pair<std::string, bool>> changes;
  // Each identifier appears once, at its last change: c at 3, a at 5, b at 7. A removed or
  // placeholder item carries no row here, so row is filled only where present is true.
  for (const auto& change : table.materializedChangesAfter(start, 100)) {
    changes.emplace_back(change.identifier, change.present);
    EXPECT_EQ(change.row.has_value(), change.present);
  }
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"c", false}, {"a", false}, {"b", true}}));
  EXPECT_EQ(table.materializedChangesAfter(start, 2).size(), 2u);
  // The position is exclusive: asking from the current generation yields nothing.
  EXPECT_TRUE(table.materializedChangesAfter(state.generation, 100).empty());
  // Asserted rather than expected, because the next line indexes the first element. The first
  // argument is the identifier to continue after, so passing b ends the listing.
  ASSERT_EQ(table.materializedAfter("", 10).size(), 1u);
  EXPECT_EQ(table.materializedAfter("", 10)[0].identifier, "b");
  EXPECT_TRUE(table.materializedAfter("b", 10).empty());

  // Old removals are forgotten beyond a bound; positions before them expire with the floor.
  table.forgetOldRemovals(1);
  // Of the two departures, c at 3 and a at 5, the newer is kept and the floor rises to the
  // generation of the one dropped. What remains is a leaving and b present, two changes.
  EXPECT_EQ(table.materializedState().floor, start + 3);
  EXPECT_EQ(table.materializedChangesAfter(0, 100).size(), 2u);
}

// A table made before the set was kept starts with what it holds materialized.
TEST(ItemTableTest, MaterializedSetOfAnOlderTableIsWhatItHolds) {
  kiv::test::TempDir dir;
  const auto file = dir / "items.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items (identifier TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, "
                           "materialized INTEGER NOT NULL, dirty INTEGER NOT NULL, pending INTEGER NOT NULL, "
                           "content BLOB);"
                           "INSERT INTO items VALUES ('1', 'a', 1, 0, 0, NULL), ('2', 'b', 0, 0, 0, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  store::ItemTable table(file);
  // Item 1 is in the set through its old flag alone, without any put; item 2 has the flag at 0 and
  // stays out.
  const auto rows = table.materializedAfter("", 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identifier, "1");
  table.remove("1");
  // The removal advances the generation by one, so asking from one step back yields just that
  // change.
  const auto changes = table.materializedChangesAfter(table.materializedState().generation - 1, 10);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].present);
}

}  // namespace
