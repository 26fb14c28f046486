/*
 * Pins down how the queue and the tracked set move apart: first step by step on one thread through
 * taking, retrying and stopping items, then with several producers racing to queue the same
 * inodes.
 */
#include "tarnel/fpe/domain/itemtracker.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kiv {
namespace {

TEST(ItemTrackerTest, AnItemIsQueuedOnceUntilItsWorkEnds) {
  ItemTracker tracker;
  EXPECT_TRUE(tracker.empty());
  EXPECT_EQ(tracker.getNextItem(), std::nullopt);

  tracker.startTracking(InodeId(7));
  // The second call for 7 adds nothing, so 8 comes straight after 7 below.
  tracker.startTracking(InodeId(7));
  tracker.startTracking(InodeId(8));
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(7), 0));
  // Taken for work: still tracked, so not queued again.
  tracker.startTracking(InodeId(7));
  EXPECT_TRUE(tracker.contains(InodeId(7)));
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(8), 0));
  EXPECT_TRUE(tracker.empty());

  // A failed attempt goes to the back with one attempt more.
  tracker.incrementAttemptCount(SyncedItemInfo(InodeId(7), 0));
  tracker.startTracking(InodeId(9));
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(7), 1));
  tracker.stopTracking(InodeId(7));
  EXPECT_FALSE(tracker.contains(InodeId(7)));
  // Stopping made 7 unknown again, so it is queued behind 9 and its attempts restart at 0.
  tracker.startTracking(InodeId(7));
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(9), 0));
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(7), 0));

  // Stopping a queued item leaves its entry queued.
  tracker.startTracking(InodeId(10));
  tracker.stopTracking(InodeId(10));
  EXPECT_FALSE(tracker.contains(InodeId(10)));
  EXPECT_FALSE(tracker.empty());
  EXPECT_EQ(tracker.getNextItem(), SyncedItemInfo(InodeId(10), 0));
}

TEST(ItemTrackerTest, ProducersOnSeveralThreadsQueueEachItemOnce) {
  ItemTracker tracker;
  std::vector<std::thread> producers;
  // Four threads offer the same 500 inodes, 2000 calls in all, of which 500 may add an entry.
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&tracker] {
      for (std::uint64_t inode = 0; inode < 500; ++inode) {
        tracker.startTracking(InodeId(inode));
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  // A multiset keeps duplicates, so its size exposes an inode queued twice, while the distinct
  // count below exposes a missing one.
  std::multiset<std::uint64_t> queued;
  while (auto item = tracker.getNextItem()) {
    queued.insert(item->getInodeId().get());
  }
  EXPECT_EQ(queued.size(), 500u);
  EXPECT_EQ(std::set<std::uint64_t>(queued.begin(), queued.end()).size(), 500u);
}

}  // namespace
}  // namespace kiv
