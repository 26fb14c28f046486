/*
 * Checks the visiting order, the once-only rule and the failure cases of both filters against a
 * real SQLite file. Each test gets its own temporary database at version 74, adds a small tree
 * with insert() and, in most cases, compares the ids its callback collected with an expected
 * sequence.
 */
#include "tarnel/database/migrations/migrationfilters.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "testing/support/testsupport.h"

namespace kiv::migration_filters {
namespace {

using Visits = std::vector<std::uint64_t>;

class MigrationFiltersTest : public ::testing::Test {
 protected:
  MigrationFiltersTest() {
    const boost::filesystem::path file = boost::filesystem::path(dir_.path().string()) / "tarnelfs.db";
    dbtest::createAtVersion(file, 74);
    db_ = std::make_unique<io::sqlite::db>(file.string(), SQLITE_OPEN_READWRITE);
  }

  // Rows of (inodeId, parentInodeId, isFile, name).
  void insert(const std::string& values) {
    // SQLite names the columns of a VALUES list column1, column2 and so on; selecting them lets a
    // test give four values a row while constants fill the other columns.
    dbtest::execScript(
        *db_,
        "INSERT INTO fsnodes (inodeId, parentInodeId, isFile, name, permissionBits, "
        "createdAtTimestamp, modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, "
        "fileAttributes, folderFetchState, conflictCopy) SELECT column1, column2, column3, column4, "
        "0, 0, 0, 0, 0, 0, '', 0, 0, 0 FROM (VALUES " +
            values + ")");
  }

  Visits visit(void (*filter)(io::sqlite::db&, const std::string&, const NodeCallback&),
               const std::string& condition) {
    Visits visits;
    filter(*db_, condition, [&visits](std::uint64_t id) { visits.push_back(id); });
    return visits;
  }

  kiv::test::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the connection closes before the folder
  // object goes.
  std::unique_ptr<io::sqlite::db> db_;
};

TEST_F(MigrationFiltersTest, FoldersAreVisitedAfterEverythingBelowThemAndEachNodeOnce) {
  // a/b/c with a and b both selected, b listed first; an empty selected folder; a file beside.
  insert("(5, 2, 0, 'b.sel'), (3, 2, 0, 'a.sel'), (7, 5, 1, 'c'), (9, 2, 0, 'empty.sel'), (11, 2, 1, 'f')");
  dbtest::execScript(*db_, "UPDATE fsnodes SET parentInodeId = 3 WHERE inodeId = 5");
  // The order of selection doesn't matter here: starting from 5 gives 7, 5 and leaves only 3 of
  // the subtree of 3; starting from 3 gives 7, 5, 3 at once.
  EXPECT_EQ(visit(&filterFolders, "name LIKE '%.sel'"), (Visits{7, 5, 3, 9}));
  EXPECT_EQ(visit(&filterFolders, ""), (Visits{7, 5, 3, 9}));
  EXPECT_EQ(visit(&filterFiles, ""), (Visits{7, 11}));
  EXPECT_EQ(visit(&filterFiles, "name = 'f'"), (Visits{11}));
}

TEST_F(MigrationFiltersTest, NodesAddedByTheCallbackAreNotVisitedInTheSameCall) {
  insert("(3, 2, 1, 'a'), (4, 2, 0, 'd')");
  Visits visits;
  const NodeCallback addSibling = [&](std::uint64_t id) {
    visits.push_back(id);
    // The offset keeps ids distinct: 3 adds 103, then the folder call adds 203 for 103 and 104 for
    // 4.
    insert("(" + std::to_string(id + 100) + ", 4, 1, 'added')");
  };
  filterFiles(*db_, "", addSibling);
  filterFolders(*db_, "name = 'd'", addSibling);
  // The folder's subtree is listed before its first visit, so the file added for 103 is below d
  // but was not there yet.
  EXPECT_EQ(visits, (Visits{3, 103, 4}));
}

TEST_F(MigrationFiltersTest, EmptyCallbackFailsOnlyWhenSomethingIsSelected) {
  insert("(3, 2, 1, 'a')");
  // No folder matches, so the empty function is never called; file 3 matches below, and calling it
  // throws.
  EXPECT_NO_THROW(filterFolders(*db_, "", NodeCallback()));
  EXPECT_THROW(filterFiles(*db_, "", NodeCallback()), std::bad_function_call);
}

TEST_F(MigrationFiltersTest, FolderBelowItselfIsCorruptionNotAnEndlessWalk) {
  insert("(3, 4, 0, 'x.download'), (4, 3, 0, 'y')");
  Visits visits;
  // 3 and 4 are each other's parent. The throw comes while the subtree is being listed, ahead of
  // its callbacks, so no visit is recorded.
  EXPECT_THROW(filterFolders(*db_, "name LIKE '%.download'", [&](std::uint64_t id) { visits.push_back(id); }),
               DatabaseCorruptException);
  EXPECT_TRUE(visits.empty());
}

}  // namespace
}  // namespace kiv::migration_filters
