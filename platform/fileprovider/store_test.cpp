#include "platform/fileprovider/store.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "testing/support/testsupport.h"

namespace {

namespace store = kiv::platform::fileprovider::store;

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
    sqlite3_close(db);
  }
  store::ItemTable table(file);
  auto row = table.byIdentifier("1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "a/b");
  EXPECT_TRUE(row->dirty);
  EXPECT_EQ(row->content, std::string("\0\xff", 2));
  EXPECT_EQ(row->name, "");
  EXPECT_EQ(row->contentVersion, std::nullopt);

  row->name = "b";
  row->parent = "2";
  row->folder = true;
  row->contentVersion = std::string("\0v", 2);
  row->refusal = R"({"code":-1001})";
  table.put(*row);
  table.setAnchor("NSFileProviderWorkingSetContainerItemIdentifier", std::string(8, '\0'));
  // Opening it again finds the new form as it was left.
  store::ItemTable again(file);
  EXPECT_EQ(again.byIdentifier("1"), row);
  EXPECT_EQ(again.childrenOf("2").size(), 1u);
  EXPECT_EQ(again.anchor("NSFileProviderWorkingSetContainerItemIdentifier"), std::string(8, '\0'));
  again.setAnchor("NSFileProviderWorkingSetContainerItemIdentifier", std::nullopt);
  EXPECT_EQ(again.anchor("NSFileProviderWorkingSetContainerItemIdentifier"), std::nullopt);
}

TEST(ItemTableTest, RowsBelowAPathAreThoseOfItsFolderOnlyParentsFirst) {
  kiv::test::TempDir dir;
  store::ItemTable table(dir / "items.db");
  for (const char* path : {"a/b/c", "a", "ab", "a/b", "a%", "a_/x"}) {
    store::ItemRow row;
    row.identifier = path;
    row.path = path;
    table.put(row);
  }
  std::vector<std::string> paths;
  for (const auto& row : table.atOrBelow("a")) {
    paths.push_back(row.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_THROW(table.transaction([&] {
    table.remove("a");
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  EXPECT_TRUE(table.byIdentifier("a"));
}

}  // namespace
