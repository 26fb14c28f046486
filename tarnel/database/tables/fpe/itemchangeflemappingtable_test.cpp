/*
 * Runs the mapping table against a real database with the newest schema. The first test checks
 * that entries come back unchanged and per item, the second that only entries with both flags set
 * are removed.
 */
#include "tarnel/database/tables/fpe/itemchangeflemappingtable.h"

#include <gtest/gtest.h>

#include <vector>

#include "tarnel/database/tables/tablestestsupport.h"

namespace kiv {
namespace {

class ItemChangeFleMappingTableTest : public ::testing::Test {
 protected:
  // The event's inode is the item plus 100, for example 107 for item 7, so a mix-up of the two
  // inode columns would show in the comparison.
  ItemChangeFleMappingEntry entry(std::uint64_t item, std::int64_t eventId, bool inEngine = false,
                                  bool done = false) {
    return ItemChangeFleMappingEntry{InodeId(item),          eventId,      inEngine, InodeId(item + 100),
                                     FleOperationType::Move, std::nullopt, done};
  }

  // Declared before the table, which takes its connection from it and is destroyed first.
  dbtest::NewestSchemaDatabase database_;
  ItemChangeFleMappingTable table_{database_.db()};
};

TEST_F(ItemChangeFleMappingTableTest, EntriesRoundTripPerItem) {
  ItemChangeFleMappingEntry withParent = entry(7, 1, true, false);
  withParent.oldParentInodeId = InodeId(3);
  withParent.operationType = FleOperationType::BecameNotIgnored;
  const ItemChangeFleMappingEntry without = entry(7, 2);
  table_.insert(withParent);
  table_.insert(without);
  table_.insert(entry(8, 3));
  EXPECT_EQ(table_.getMappings(InodeId(7)), (std::vector<ItemChangeFleMappingEntry>{withParent, without}));
  EXPECT_TRUE(table_.getMappings(InodeId(9)).empty());
  // Event 2 already belongs to item 7, so giving it to item 9 fails: the key is the event alone,
  // not the pair.
  EXPECT_THROW(table_.insert(entry(9, 2)), io::sqlite::error);  // one entry per event
}

TEST_F(ItemChangeFleMappingTableTest, ProcessedFlagsDecideWhatIsRemoved) {
  for (std::int64_t id : {1, 2, 3}) {
    table_.insert(entry(7, id));
  }
  table_.insert(entry(8, 4));

  // Has to exist before the marking calls, whose log line is checked below.
  dbtest::LogCapture log;
  EXPECT_TRUE(table_.markFleProcessedInEngine({}).empty());
  // An event given twice names its item once; an unknown one is logged and skipped.
  EXPECT_EQ(table_.markFleProcessedInEngine({1, 99, 4, 1, 2}), (std::set<InodeId>{InodeId(7), InodeId(8)}));
  EXPECT_TRUE(log.contains("unknown FLE 99 processed by Engine"));

  table_.markFleProcessedInTarnel(1);
  table_.markFleProcessedInTarnel(3);
  // Item 7 now has event 1 with both flags, 2 with the first only and 3 with the second only, so
  // just event 1 goes.
  table_.removeProcessedEntries(InodeId(7));
  // 2 was processed only by the sync application and 3 only by the engine: both stay.
  std::vector<std::int64_t> left;
  for (const auto& kept : table_.getMappings(InodeId(7))) {
    left.push_back(kept.fleEventId);
  }
  EXPECT_EQ(left, (std::vector<std::int64_t>{2, 3}));
  // Event 4 stays on two grounds: it belongs to another item, and the engine has not finished with
  // it.
  EXPECT_EQ(table_.getMappings(InodeId(8)).size(), 1u);
}

}  // namespace
}  // namespace kiv
