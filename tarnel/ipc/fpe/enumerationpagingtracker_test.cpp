/*
 * Checks page cutting on PageIterator directly, then drives the tracker through whole enumerations
 * of folders, working sets and changes. Small builders make items with consecutive inode ids and
 * requests for one folder, so each expected page can be written as a list of ids. The tracker
 * tests share a fixture that holds the mutex the tracker's lock assertions call for. They follow
 * an enumeration from add to last page and then check that the tracking is gone, with separate
 * cases for refused sizes and for folders that are not tracked.
 */
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/runtime/checkablemutexlock.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiv {
namespace {

constexpr std::int64_t kFolder = 42;

// Ids run upwards from first, so a position in the snapshot can be read off the id: with first
// 100, the item at position 4 has id 104. A count of 0 gives an empty queue.
EnumerationItems itemsWithInodes(std::int64_t first, std::int64_t count) {
  EnumerationItems items;
  for (std::int64_t i = 0; i < count; ++i) {
    TarnelToFpeNodeMetadata item;
    item.tarnelNodeMetadata.inodeId = first + i;
    items.push_back(item);
  }
  return items;
}

// Reduces items to their ids, in order, so that one comparison covers both the content and the
// sequence of a page.
std::vector<std::int64_t> pagedInodesOf(const std::vector<TarnelToFpeNodeMetadata>& items) {
  std::vector<std::int64_t> inodes;
  for (const auto& item : items) {
    inodes.push_back(item.tarnelNodeMetadata.inodeId);
  }
  return inodes;
}

// The marker is a page index for folder requests but a value that must match the tracked one for
// working-set requests; the same builder serves both.
EnumerationRequest pageRequest(std::int64_t marker, std::int64_t size, std::int64_t folder = kFolder) {
  EnumerationRequest request;
  request.folderInodeId = folder;
  request.pageMarker = marker;
  request.suggestedPageSize = size;
  request.enumeratorIdentifier = "enumerator";
  return request;
}

ChangeEnumerationRequest changeRequest(std::int64_t anchor, std::int64_t size) {
  ChangeEnumerationRequest request;
  request.folderInodeId = kFolder;
  request.syncAnchor = anchor;
  request.suggestedBatchSize = size;
  request.enumeratorIdentifier = "enumerator";
  return request;
}

// Covers the iterator without the tracker, so indexes that the tracker would seldom pass on can be
// tried directly. An index outside the snapshot must give no items and no next page.
TEST(PageIterator, CutsPagesAndRefusesIndexesBeyondTheSnapshot) {
  const EnumerationItems items = itemsWithInodes(100, 10);
  struct Case {
    std::int64_t size;
    std::int64_t index;
    std::vector<std::int64_t> inodes;
    bool hasNext;
  };
  // Size times index overflows a signed 64-bit integer at this value, so these cases fail if the
  // bounds are computed by plain multiplication.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {4, 0, {100, 101, 102, 103}, true},
      {4, 2, {108, 109}, false},
      {5, 1, {105, 106, 107, 108, 109}, false},  // the last page ends exactly at the length
      {4, 3, {}, false},
      {4, -1, {}, false},
      {max, max, {}, false},  // bounds that do not fit 64 bits
      {2, max, {}, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same two expectations.
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " index " << c.index);
    const PageIterator page(items, c.size, c.index);
    EXPECT_EQ(pagedInodesOf(page.getItems()), c.inodes);
    EXPECT_EQ(page.hasNextPage(), c.hasNext);
  }
  const EnumerationItems none;
  EXPECT_TRUE(PageIterator(none, 4, 0).getItems().empty());
  EXPECT_FALSE(PageIterator(none, 4, 0).hasNextPage());
}

// The tracker is used under the engine-wide mutex, held here for the whole test.
class EnumerationPagingTrackerTest : public ::testing::Test {
 protected:
  // The mutex is declared before the lock because members are built in this order and destroyed in
  // reverse: the lock is released while its mutex still exists.
  CheckableMutex engineMutex;
  CheckableMutexLock engineLock{engineMutex};
};

TEST_F(EnumerationPagingTrackerTest, FolderPagesAreReadByIndexUntilTheLastPageDropsTheSnapshot) {
  EnumerationPagingTracker tracker;
  EnumerationItems items = itemsWithInodes(100, 10);
  tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, 4), items);
  EXPECT_TRUE(items.empty()) << "a stored snapshot is moved in";

  // Starts with the middle page to show that folder reads do not depend on earlier ones. Index 1
  // at size 4 covers positions 4 to 7, hence ids 104 to 107.
  auto page = tracker.enumerateFolder(pageRequest(1, 4));
  EXPECT_EQ(pagedInodesOf(page.items), (std::vector<std::int64_t>{104, 105, 106, 107}));
  EXPECT_FALSE(page.finished);
  page = tracker.enumerateFolder(pageRequest(0, 4));  // pages may be read again, in any order
  EXPECT_EQ(pagedInodesOf(page.items), (std::vector<std::int64_t>{100, 101, 102, 103}));
  EXPECT_FALSE(page.finished);
  // Positions 8 and 9 are all that is left, so this short page is the last. With a single
  // enumerator counted, finishing it also drops the snapshot.
  page = tracker.enumerateFolder(pageRequest(2, 4));
  EXPECT_EQ(pagedInodesOf(page.items), (std::vector<std::int64_t>{108, 109}));
  EXPECT_TRUE(page.finished);
  EXPECT_FALSE(tracker.isFolderEnumeratorIdTracked(kFolder));

  page = tracker.enumerateFolder(pageRequest(0, 4));
  EXPECT_TRUE(page.items.empty());
  EXPECT_TRUE(page.finished) << "an untracked folder ends the extension's enumeration";
}

// Eight items at size 4 fill two pages exactly. The second must already report finished, or the
// reader would have to fetch an empty third page to learn that it is done.
TEST_F(EnumerationPagingTrackerTest, ExactMultipleEndsWithoutAnEmptyTrailingPage) {
  EnumerationPagingTracker tracker;
  EnumerationItems items = itemsWithInodes(1, 8);
  tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, 4), items);
  EXPECT_FALSE(tracker.enumerateFolder(pageRequest(0, 4)).finished);
  const auto last = tracker.enumerateFolder(pageRequest(1, 4));
  EXPECT_EQ(last.items.size(), 4u);
  EXPECT_TRUE(last.finished);
}

// Two adds with marker 0 raise the count to 2, so it takes two finished reads to drop the
// snapshot. The second add offers different ids, which makes it visible which snapshot is being
// served.
TEST_F(EnumerationPagingTrackerTest, EnumeratorsOfOneFolderShareTheFirstSnapshotUntilAllFinish) {
  EnumerationPagingTracker tracker;
  EnumerationItems first = itemsWithInodes(100, 6);
  EnumerationItems second = itemsWithInodes(500, 2);
  tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, 4), first);
  tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, 4), second);
  EXPECT_EQ(second.size(), 2u) << "items not stored are left with the caller";

  EXPECT_TRUE(tracker.enumerateFolder(pageRequest(1, 4)).finished);  // the first enumerator is done
  EXPECT_TRUE(tracker.isFolderEnumeratorIdTracked(kFolder));
  // Ids from 100 show that the first snapshot survived one finished reader; ids from 500 would
  // mean that the second add had replaced it.
  auto page = tracker.enumerateFolder(pageRequest(0, 4));
  EXPECT_EQ(pagedInodesOf(page.items), (std::vector<std::int64_t>{100, 101, 102, 103}));
  // A page beyond the snapshot is a last page like any other.
  page = tracker.enumerateFolder(pageRequest(7, 4));
  EXPECT_TRUE(page.items.empty());
  EXPECT_TRUE(page.finished);
  EXPECT_FALSE(tracker.isFolderEnumeratorIdTracked(kFolder));
}

TEST_F(EnumerationPagingTrackerTest, WorkingSetIsConsumedInOrderWithTheTrackedMarker) {
  // Both sides of the boundary at page size 5: five items end in one page, and six leave one item
  // for a second.
  for (const std::int64_t count : {5, 6}) {
    SCOPED_TRACE(count);
    EnumerationPagingTracker tracker;
    EnumerationItems items = itemsWithInodes(1, count);
    // Tracking starts at marker 7 to show that the first marker comes from the added request and
    // need not be 0.
    tracker.addTrackingForWSEnumerationRequest(pageRequest(7, 5), items);
    auto page = tracker.enumerateWorkingSet(pageRequest(7, 5));
    EXPECT_EQ(page.items.size(), 5u);
    if (count == 5) {
      EXPECT_TRUE(page.finished);
      EXPECT_FALSE(tracker.isWSEnumeratorIdTracked(kFolder));
      continue;
    }
    EXPECT_FALSE(page.finished);
    // Sending a page advances the tracked marker by one, from 7 to 8, and only 8 is accepted next.
    EXPECT_EQ(tracker.getWSEnumerationRequest(kFolder).pageMarker, 8);

    // A stale marker gets nothing and leaves the tracking for the right one.
    page = tracker.enumerateWorkingSet(pageRequest(7, 5));
    EXPECT_TRUE(page.items.empty());
    EXPECT_TRUE(page.finished);
    EXPECT_TRUE(tracker.isWSEnumeratorIdTracked(kFolder));

    page = tracker.enumerateWorkingSet(pageRequest(8, 5));
    // Item 6 is still delivered, so the stale request before it consumed nothing from the queue.
    EXPECT_EQ(pagedInodesOf(page.items), (std::vector<std::int64_t>{6}));
    EXPECT_TRUE(page.finished);
    EXPECT_FALSE(tracker.isWSEnumeratorIdTracked(kFolder));
    EXPECT_THROW(tracker.getWSEnumerationRequest(kFolder), FolderIdNotFoundInEnumerationRequestMapException);
  }
}

// Three updates and five deletions at batch size 2 run out at different times, so the batches
// cover both queues partly sent, one of them drained, and only deletions left.
TEST_F(EnumerationPagingTrackerTest, ChangeBatchesCarryUpdatedThenDeletedItemsAndCountTheAnchor) {
  EnumerationPagingTracker tracker;
  EnumerationItems updated = itemsWithInodes(10, 3);
  EnumerationPagingTracker::DeletedItems deleted{20, 21, 22, 23, 24};
  tracker.addTrackingForChangeEnumerationRequest(changeRequest(100, 2), updated, deleted);
  EXPECT_TRUE(updated.empty());
  EXPECT_TRUE(deleted.empty());

  struct Batch {
    std::vector<std::int64_t> updated;
    std::vector<std::int64_t> deleted;
    bool finished;
  };
  // Each batch takes up to two from each queue. The updates end with the second batch, yet it is
  // not finished because id 24 is still waiting; the third carries that id alone and finishes.
  const Batch expected[] = {{{10, 11}, {20, 21}, false}, {{12}, {22, 23}, false}, {{}, {24}, true}};
  std::int64_t anchor = 100;
  for (const auto& batch : expected) {
    SCOPED_TRACE(anchor);
    const auto response = tracker.enumerate(changeRequest(anchor, 2));
    EXPECT_EQ(pagedInodesOf(response.updatedItems), batch.updated);
    EXPECT_EQ(response.deletedItems, batch.deleted);
    EXPECT_EQ(response.currSyncAnchor, anchor + 1);
    EXPECT_EQ(response.finished, batch.finished);
    // The next request uses the anchor just returned, as a reader following the responses would,
    // so the anchors asked for are 100, 101 and 102.
    anchor = response.currSyncAnchor;
  }
  EXPECT_FALSE(tracker.isFolderChangeTracked(kFolder));
  EXPECT_THROW(tracker.getChangeEnumerationRequest(kFolder),
               FolderIdNotFoundInEnumerationRequestMapException);
}

// Empty queues still count as a tracked enumeration: the single response finishes and advances the
// anchor from 9 to 10.
TEST_F(EnumerationPagingTrackerTest, NothingToReportFinishesInOneBatch) {
  EnumerationPagingTracker tracker;
  EnumerationItems updated;
  EnumerationPagingTracker::DeletedItems deleted;
  tracker.addTrackingForChangeEnumerationRequest(changeRequest(9, 3), updated, deleted);
  const auto response = tracker.enumerate(changeRequest(9, 3));
  EXPECT_TRUE(response.updatedItems.empty());
  EXPECT_TRUE(response.deletedItems.empty());
  EXPECT_EQ(response.currSyncAnchor, 10);
  EXPECT_TRUE(response.finished);
  EXPECT_FALSE(tracker.isFolderChangeTracked(kFolder));

  // The tracking went with the last batch, so this request takes the untracked path, where the
  // anchor is not counted on and stays 0 instead of becoming 11.
  const auto untracked = tracker.enumerate(changeRequest(10, 3));
  EXPECT_TRUE(untracked.finished);
  EXPECT_EQ(untracked.currSyncAnchor, 0);
}

TEST_F(EnumerationPagingTrackerTest, SizesOfZeroOrBelowAreRefusedBeforeAnythingChanges) {
  // Zero is the boundary itself, and the lowest 64-bit value shows that the check holds at the far
  // end of the range.
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(size);
    EnumerationPagingTracker tracker;
    EnumerationItems items = itemsWithInodes(1, 4);
    EXPECT_THROW(tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, size), items),
                 InvalidEnumerationPageSizeException);
    EXPECT_THROW(tracker.addTrackingForWSEnumerationRequest(pageRequest(0, size), items),
                 InvalidEnumerationPageSizeException);
    EnumerationPagingTracker::DeletedItems deleted{7};
    EXPECT_THROW(tracker.addTrackingForChangeEnumerationRequest(changeRequest(0, size), items, deleted),
                 InvalidEnumerationPageSizeException);
    // The adds take their queues by reference, so full sizes here prove that the refusal came
    // before any move.
    EXPECT_EQ(items.size(), 4u);
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_FALSE(tracker.isFolderEnumeratorIdTracked(kFolder));
    EXPECT_FALSE(tracker.isWSEnumeratorIdTracked(kFolder));
    EXPECT_FALSE(tracker.isFolderChangeTracked(kFolder));

    // Tracked with a good size, then asked with a bad one: the tracking is untouched.
    tracker.addTrackingForFolderEnumerationRequest(pageRequest(0, 2), items);
    // The preceding add emptied items, so it is refilled within the argument. The assignment
    // yields a reference to items itself, which is what the parameter binds to.
    tracker.addTrackingForWSEnumerationRequest(pageRequest(0, 2), items = itemsWithInodes(1, 4));
    tracker.addTrackingForChangeEnumerationRequest(changeRequest(5, 2), items = itemsWithInodes(1, 4),
                                                   deleted);
    // The folder, working set and change set are all tracked at this point, so these throws come
    // from the size check and not from a missing entry.
    EXPECT_THROW(tracker.enumerateFolder(pageRequest(0, size)), InvalidEnumerationPageSizeException);
    EXPECT_THROW(tracker.enumerateWorkingSet(pageRequest(0, size)), InvalidEnumerationPageSizeException);
    EXPECT_THROW(tracker.enumerate(changeRequest(5, size)), InvalidEnumerationPageSizeException);
    EXPECT_TRUE(tracker.isFolderEnumeratorIdTracked(kFolder));
    EXPECT_EQ(tracker.getWSEnumerationRequest(kFolder).pageMarker, 0);
    EXPECT_EQ(tracker.getChangeEnumerationRequest(kFolder).syncAnchor, 5);
    // Two of the four items come back, as they would have without the refused calls, so neither
    // the marker nor the queue moved.
    EXPECT_EQ(tracker.enumerateWorkingSet(pageRequest(0, 2)).items.size(), 2u);
    EXPECT_EQ(tracker.enumerate(changeRequest(5, 2)).updatedItems.size(), 2u);
  }
}

}  // namespace
}  // namespace kiv
