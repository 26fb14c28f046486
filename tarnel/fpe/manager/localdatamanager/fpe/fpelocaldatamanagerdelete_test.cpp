// Deletions of the extension applied by the local data manager over a real tarnelfs.db, cache and
// tree, with the working-set log and the enumerators' tombstones they feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "fpe_tarnel_types.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanageritemtestsupport.h"

namespace kiv {
namespace {

// Checks what itemDeleted leaves behind: node flags, rows in fsnodes, queued events, tombstones
// per enumerator and working-set entries. Each test builds a small tree through the fixture,
// deletes in it and then reads these effects back. Enumerators have to be registered with watch
// before the deletion whose tombstones they are to report. Reading the queue or the log also
// empties it, so a later check sees only what came after. The helpers take the engine mutex
// themselves, and the tests call the manager without holding it.
class FpeLocalDataManagerDeleteTest : public ::testing::Test, protected test::FpeLocalDataManagerFixture {
 protected:
  int rowsOf(const MacFSNode& node) {
    CheckableMutexLock lock(f.engineMutex);
    return std::stoi(dbtest::scalar(f.database->connection(), "SELECT count(*) FROM fsnodes WHERE inodeId=" +
                                                                  std::to_string(node.getInodeId().get())));
  }
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed
  // registration.
  void watch(const std::string& enumerator, const MacFSFolder& folder) {
    CheckableMutexLock lock(f.engineMutex);
    ASSERT_TRUE(tombstones.registerEnumerator(enumerator, folder.getInodeId()));
  }
  // A function with a return value can't use the ASSERT macros, so a failure is recorded with
  // EXPECT and the set collected so far is still returned.
  std::unordered_set<InodeId> deletedSeenBy(const std::string& enumerator, const MacFSFolder& folder) {
    CheckableMutexLock lock(f.engineMutex);
    std::unordered_set<InodeId> items;
    EXPECT_TRUE(tombstones.clearDeletedItemsForEnumerator(enumerator, folder.getInodeId(), items));
    return items;
  }
  // How often each item entered the working-set log.
  std::map<InodeId, int> workingSetEntries() {
    CheckableMutexLock lock(f.engineMutex);
    std::map<InodeId, int> counts;
    // The greatest possible anchor covers the whole log. An inode logged under two anchors is
    // counted twice, which is how a doubled entry would show.
    for (const auto& [anchor, inode] :
         workingSet.clearChangesUptoSyncAnchor(std::numeric_limits<std::uint64_t>::max())) {
      ++counts[inode];
    }
    return counts;
  }
};

TEST_F(FpeLocalDataManagerDeleteTest, ARecursiveDeletionRemovesBottomUpAndRecordsTombstonesAndAnchors) {
  const FSFolderPtr top = folder(root(), "Top");
  const FSFolderPtr mid = folder(top, "Mid");
  const FSFilePtr a = file(mid, "a.txt");
  const FSFolderPtr sub = folder(mid, "Sub");
  const FSFilePtr b = file(sub, "b.txt");
  watch("top-enumerator", *top);
  watch("mid-enumerator", *mid);
  watch("sub-enumerator", *sub);
  // Read after the tree is built, so that the comparison further down measures the deletion alone.
  const std::uint64_t topAnchor = top->getSyncAnchor();

  const std::optional<FSNotifierItem> item = manager->itemDeleted(mid->getInodeId(), true);

  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, (FSNotifierItem{"/Top/Mid", mid->getInodeId(), top->getInodeId()}));
  const auto queued = f.takeQueued();
  // One event for each removed node: b.txt, Sub, a.txt and Mid.
  ASSERT_EQ(queued.size(), 4u);
  std::vector<InodeId> order;
  for (const auto& [inode, type] : queued) {
    EXPECT_EQ(type, FleOperationType::Delete);
    order.push_back(inode);
  }
  // Gives the index in the queue, or 4, the list's end, for an inode that isn't in it.
  const auto position = [&](const MacFSNode& node) {
    return std::find(order.begin(), order.end(), node.getInodeId()) - order.begin();
  };
  // A child has to go before its folder. The place of a.txt relative to Sub is left open.
  EXPECT_LT(position(*b), position(*sub));
  // Index 3 is the last of the four, so Mid follows everything it held.
  EXPECT_EQ(position(*mid), 3);
  for (const FSNodePtr& node : std::vector<FSNodePtr>{mid, a, sub, b}) {
    EXPECT_TRUE(node->isDeleted());
    EXPECT_EQ(rowsOf(*node), 0);
  }
  // An enumerator is told only of direct children: the one on Top sees Mid, but not a.txt or Sub.
  EXPECT_EQ(deletedSeenBy("top-enumerator", *top), std::unordered_set<InodeId>{mid->getInodeId()});
  EXPECT_EQ(deletedSeenBy("mid-enumerator", *mid),
            (std::unordered_set<InodeId>{a->getInodeId(), sub->getInodeId()}));
  EXPECT_EQ(deletedSeenBy("sub-enumerator", *sub), std::unordered_set<InodeId>{b->getInodeId()});
  // The surviving parent's anchor rises by one, although four nodes went.
  EXPECT_EQ(top->getSyncAnchor(), topAnchor + 1);
  // Every removed item enters the log; the ancestors only once, through the deleted folder.
  EXPECT_EQ(workingSetEntries(), (std::map<InodeId, int>{{root()->getInodeId(), 1},
                                                         {top->getInodeId(), 1},
                                                         {mid->getInodeId(), 1},
                                                         {a->getInodeId(), 1},
                                                         {sub->getInodeId(), 1},
                                                         {b->getInodeId(), 1}}));
  EXPECT_EQ(nodeAt("/Top/Mid"), nullptr);
  EXPECT_EQ(nodeAt("/Top"), top);
}

TEST_F(FpeLocalDataManagerDeleteTest, ANonRecursiveDeletionTakesOnlyAnEmptyFolder) {
  const FSFolderPtr full = folder(root(), "Full");
  const FSFilePtr inside = file(full, "keep.txt");
  const FSFolderPtr empty = folder(root(), "Empty");
  try {
    manager->itemDeleted(full->getInodeId(), false);
    ADD_FAILURE() << "a non-empty folder was deleted";
  } catch (const DirectoryNotEmptyException& e) {
    // get_error_info gives null when the exception lacks that item, hence the assertions before
    // the pointers are read.
    const boost::filesystem::path* path = boost::get_error_info<exceptionPathObject>(e);
    const std::uint64_t* inode = boost::get_error_info<exceptionInodeIdObject>(e);
    ASSERT_NE(path, nullptr);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(*path, boost::filesystem::path("/Full"));
    EXPECT_EQ(*inode, full->getInodeId().get());
  }
  // The refusal has to come before any change: flags, row, queue and log are all as they were.
  EXPECT_FALSE(full->isDeleted());
  EXPECT_FALSE(inside->isDeleted());
  EXPECT_EQ(rowsOf(*inside), 1);
  EXPECT_TRUE(f.takeQueued().empty());
  EXPECT_TRUE(workingSetEntries().empty());

  EXPECT_TRUE(manager->itemDeleted(empty->getInodeId(), false).has_value());
  EXPECT_TRUE(empty->isDeleted());
  EXPECT_EQ(
      f.takeQueued(),
      (std::vector<std::pair<InodeId, FleOperationType>>{{empty->getInodeId(), FleOperationType::Delete}}));
}

TEST_F(FpeLocalDataManagerDeleteTest, ARepeatedDeletionChangesNothingAndTheRootIsNeverDeleted) {
  const FSFilePtr gone = file(root(), "gone.txt");
  ASSERT_TRUE(manager->itemDeleted(gone->getInodeId(), false).has_value());
  EXPECT_EQ(f.takeQueued().size(), 1u);
  // Empties the log of the first deletion, so that the emptiness check below judges only the
  // repeated ones.
  workingSetEntries();

  EXPECT_FALSE(manager->itemDeleted(gone->getInodeId(), false).has_value());
  // No node of this test is created with this inode; an unknown item gives no result rather than
  // an exception.
  EXPECT_FALSE(manager->itemDeleted(InodeId(std::uint64_t{4242}), true).has_value());
  EXPECT_TRUE(f.takeQueued().empty());
  EXPECT_TRUE(workingSetEntries().empty());

  // A child of the root, which a recursive deletion working bottom-up would remove before it came
  // to the root itself.
  const FSFilePtr kept = file(root(), "kept.txt");
  try {
    manager->itemDeleted(root()->getInodeId(), true);
    ADD_FAILURE() << "the root was deleted";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::NOT_SUPPORTED);
  }
  EXPECT_FALSE(kept->isDeleted());
  EXPECT_FALSE(root()->isDeleted());
  EXPECT_TRUE(f.takeQueued().empty());
}

}  // namespace
}  // namespace kiv
