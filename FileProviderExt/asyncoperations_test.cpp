// The registry of waiting operations: which entry a progress report or a removal finds, and what
// is logged when none.
#include "FileProviderExt/asyncoperations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

// Keeps the last count it was given, not a sum.
struct CountingProgress {
  void setCompletedUnitCount(std::int64_t count) { completed = count; }
  std::int64_t completed = 0;
};

struct RecordedInfo {
  std::string name;
  // Copies of a record share this object. The registry holds copies of the fixture's records, yet
  // a count set through them shows up in the fixture's own `edit_` and `create_`.
  std::shared_ptr<CountingProgress> progress = std::make_shared<CountingProgress>();
};

using Registry = AsyncOperationRegistry<RecordedInfo>;

UploadProgressNodeMetadata uploadOf(std::int64_t inodeId, std::optional<std::string> systemId) {
  UploadProgressNodeMetadata m;
  m.inodeId = inodeId;
  if (systemId) {
    // The generated setter also raises __isset.systemId, which updateOperationProgress tests
    // before it looks at the id.
    m.__set_systemId(*systemId);
  }
  return m;
}

class AsyncOperationsTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so it can use `edit_` and `create_` although they
  // are declared after the registry.
  AsyncOperationsTest() {
    registry_.queue().sync([&] {
      registry_.addOperation(std::uint64_t{7}, edit_);
      registry_.addOperation(std::string("tmp-1"), create_);
    });
  }
  test::LogLines log_;
  Registry registry_;
  RecordedInfo edit_{"edit 7"};
  RecordedInfo create_{"create tmp-1"};
};

TEST_F(AsyncOperationsTest, ProgressReachesTheInodeEntryElseTheSystemIdEntryElseIsLogged) {
  registry_.queue().sync([&] {
    registry_.updateOperationProgress(uploadOf(7, "tmp-1"), 40);
    // Inode 99 is not registered, so the lookup goes on to tmp-1; the report for 98 below carries
    // no system id and matches nothing.
    registry_.updateOperationProgress(uploadOf(99, "tmp-1"), 25);
    registry_.updateOperationProgress(uploadOf(98, std::nullopt), 60);
  });
  EXPECT_EQ(edit_.progress->completed, 40);
  EXPECT_EQ(create_.progress->completed, 25);
  // With no system id the message prints an empty string, which leaves two spaces before the
  // second key list.
  EXPECT_EQ(log_.count("updateOperationProgress(): Unknown inode ID 98 ([7]) or system ID  ([\"tmp-1\"])"),
            1);
}

TEST_F(AsyncOperationsTest, RemovalByBothKeysTakesOnlyTheInodeEntryWhenItIsThere) {
  registry_.queue().sync([&] {
    auto both = registry_.removeOperation(std::uint64_t{7}, std::optional<std::string>("tmp-1"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->name, "edit 7");
    // The same keys again: inode 7 went with the first call, so this one falls back to tmp-1.
    auto bySystemId = registry_.removeOperation(std::uint64_t{7}, std::optional<std::string>("tmp-1"));
    ASSERT_TRUE(bySystemId);
    EXPECT_EQ(bySystemId->name, "create tmp-1");
    EXPECT_TRUE(registry_.isEmpty());
    EXPECT_FALSE(registry_.removeOperation(std::uint64_t{7}, std::nullopt));
  });
  EXPECT_EQ(log_.count("removeOperation(): Unknown inode ID 7 ([]) or system ID  ([])"), 1);
}

TEST_F(AsyncOperationsTest, RemovingAnAbsentKeyLogsAndLeavesTheEntries) {
  registry_.queue().sync([&] {
    EXPECT_FALSE(registry_.removeOperation(std::uint64_t{8}));
    EXPECT_FALSE(registry_.removeOperation(std::string("tmp-2")));
    EXPECT_FALSE(registry_.isEmpty());
    EXPECT_EQ(registry_.removeOperation(std::uint64_t{7})->name, "edit 7");
    EXPECT_EQ(registry_.removeOperation(std::string("tmp-1"))->name, "create tmp-1");
  });
  // The key list was written at the failed call, while 7 was still registered, so it shows [7]
  // although the entry is gone by now.
  EXPECT_EQ(log_.count("removeOperation(): Unknown inode ID 8 ([7])"), 1);
  EXPECT_EQ(log_.count("removeOperation(): Unknown system ID tmp-2 ([\"tmp-1\"])"), 1);
}

TEST_F(AsyncOperationsTest, AddingUnderAKeyReplacesAndRemoveAllGivesInodeEntriesFirst) {
  registry_.queue().sync([&] {
    const auto replaced = registry_.addOperation(std::uint64_t{7}, RecordedInfo{"edit 7 again"});
    ASSERT_TRUE(replaced) << "the replaced record must come back to be answered";
    EXPECT_EQ(replaced->name, "edit 7");
    EXPECT_FALSE(registry_.addOperation(std::string("tmp-0"), RecordedInfo{"create tmp-0"}));
    const auto all = registry_.removeAllOperations();
    ASSERT_EQ(all.size(), 3u);
    // Only the inode entry has a fixed place. The other two come from an unordered_map in no set
    // order, so the checks below look just for the word both names share.
    EXPECT_EQ(all[0].name, "edit 7 again");
    EXPECT_NE(all[1].name.find("create"), std::string::npos);
    EXPECT_NE(all[2].name.find("create"), std::string::npos);
    EXPECT_TRUE(registry_.isEmpty());
    EXPECT_TRUE(registry_.removeAllOperations().empty());
  });
}

}  // namespace
}  // namespace kiv::extension
