/*
 * Checks the materialized set's updates and its random sampling. A scripted random source supplies
 * the window's start position and records the bound of each draw, so tests can pin the window
 * exactly. The choice of items inside the window uses the tracker's own generator, so those tests
 * check size, order and limits, or repeat the draw until each outcome has appeared. The last test
 * exercises the real random source.
 */
#include "tarnel/fpe/domain/enumeratortracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <vector>

namespace kiv {
namespace {

using Inodes = std::vector<InodeId>;

// Both ends are included: range(1, 5) gives five inodes, 1 to 5.
Inodes range(std::uint64_t first, std::uint64_t last) {
  Inodes inodes;
  for (std::uint64_t inode = first; inode <= last; ++inode) {
    inodes.emplace_back(inode);
  }
  return inodes;
}

// Answers with the offsets it was given and keeps the bounds it was asked for.
class ScriptedRandom : public RandomNumWrapper {
 public:
  std::uint64_t getRandomNum(std::uint64_t max) override {
    bounds.push_back(max);
    EXPECT_FALSE(answers.empty()) << "an offset was drawn that the test did not expect";
    // An unexpected draw fails the test but still returns 0, a valid start position, so the
    // tracker can finish its call.
    std::uint64_t answer = 0;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    return answer;
  }
  std::deque<std::uint64_t> answers;
  std::vector<std::uint64_t> bounds;
};

class EnumeratorTrackerTest : public ::testing::Test {
 protected:
  // Declared before the tracker, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  ScriptedRandom random;
  EnumeratorTrackerImpl tracker{random};

  Inodes members() const {
    return {tracker.getEnumeratedInodes().begin(), tracker.getEnumeratedInodes().end()};
  }
};

TEST_F(EnumeratorTrackerTest, OnlyACompleteEnumerationMakesTheSetReady) {
  try {
    tracker.update({InodeId(1)}, {}, false);
    // Reached only if update() returned without throwing.
    ADD_FAILURE() << "an incremental update was taken before any complete enumeration";
  } catch (const FpeMaterializedSetInvalidUpdateException& e) {
    EXPECT_EQ(exceptionMessage(e),
              "Received an update on the Materialized set without receiving the enumeration from scratch");
  }
  EXPECT_FALSE(tracker.isReady());
  EXPECT_TRUE(members().empty());

  // Added before removed: an item in both lists ends up absent.
  tracker.update({InodeId(5), InodeId(3), InodeId(9)}, {InodeId(9)}, true);
  EXPECT_TRUE(tracker.isReady());
  EXPECT_EQ(members(), (Inodes{InodeId(3), InodeId(5)}));

  // Inode 77 was never in the set; removing an absent item is harmless.
  tracker.update({InodeId(4)}, {InodeId(3), InodeId(77)}, false);
  EXPECT_EQ(members(), (Inodes{InodeId(4), InodeId(5)}));
  EXPECT_TRUE(tracker.isPresent(InodeId(4)));
  EXPECT_FALSE(tracker.isPresent(InodeId(3)));

  // A later complete enumeration starts over and the set stays ready.
  tracker.update({InodeId(8)}, {}, true);
  EXPECT_EQ(members(), (Inodes{InodeId(8)}));
  // Readiness does not depend on content: a complete enumeration that leaves nothing still counts
  // as received.
  tracker.update({}, {InodeId(8)}, true);
  EXPECT_TRUE(members().empty());
  EXPECT_TRUE(tracker.isReady());
}

TEST_F(EnumeratorTrackerTest, TheOffsetOfAWindowLargerThanTheSetIsZero) {
  tracker.update(range(1, 5), {}, true);
  struct Case {
    int window;
    std::uint64_t maxOffset;
  };
  // Five items and a window of 3 can start at 0, 1 or 2, hence 2. Windows of 0 and -4 both count
  // as empty, so the bound is the full size, 5.
  for (const Case& c : std::vector<Case>{{3, 2}, {5, 0}, {6, 0}, {10000, 0}, {0, 5}, {-4, 5}}) {
    EXPECT_EQ(tracker.getMaxOffsetForRandomSampling(c.window), c.maxOffset) << "window " << c.window;
  }
  tracker.update({}, {}, true);
  EXPECT_EQ(tracker.getMaxOffsetForRandomSampling(1), 0u);
}

TEST_F(EnumeratorTrackerTest, ASampleIsTakenInAscendingOrderFromTheDrawnWindow) {
  // Before any update the set is empty, so it is smaller than the sample and is returned whole.
  EXPECT_TRUE(tracker.getRandomSampleFromMaterializedSet(10, 10000).empty());
  tracker.update(range(1, 5), {}, true);
  EXPECT_TRUE(tracker.getRandomSampleFromMaterializedSet(0, 10000).empty());
  EXPECT_TRUE(tracker.getRandomSampleFromMaterializedSet(-1, 10000).empty());
  // Fewer items than asked for: all of them.
  EXPECT_EQ(tracker.getRandomSampleFromMaterializedSet(10, 10000), range(1, 5));
  // A set no larger than the window: no offset is drawn.
  const Inodes sample = tracker.getRandomSampleFromMaterializedSet(3, 5);
  EXPECT_EQ(sample.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  // A sample as large as the set goes through the selection loop, where as many items are needed
  // as remain, so each one is taken.
  EXPECT_EQ(tracker.getRandomSampleFromMaterializedSet(5, 10000), range(1, 5));
  EXPECT_TRUE(random.bounds.empty());

  // A larger set: the window starts at the drawn position, the draw's bound is the last start.
  tracker.update(range(101, 200), {}, true);
  // With 100 items and a window of 10, start positions run from 0 to 90; offset 90 covers inodes
  // 191 to 200.
  for (std::uint64_t offset : {0u, 37u, 90u}) {
    random.answers = {offset};
    // Sample and window are equally large, so the whole window comes back and shows where it
    // starts: offset 37 gives 138 to 147.
    const Inodes whole = tracker.getRandomSampleFromMaterializedSet(10, 10);
    EXPECT_EQ(whole, range(101 + offset, 110 + offset));
    random.answers = {offset};
    const Inodes part = tracker.getRandomSampleFromMaterializedSet(4, 10);
    ASSERT_EQ(part.size(), 4u);
    EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
    // A set drops duplicates, so a size of 4 proves that no item was picked twice.
    EXPECT_EQ(std::set<InodeId>(part.begin(), part.end()).size(), 4u);
    EXPECT_GE(part.front(), InodeId(101 + offset));
    EXPECT_LE(part.back(), InodeId(110 + offset));
  }
  // Three offsets with two samples each make six draws, each bounded by 100 - 10 = 90.
  EXPECT_EQ(random.bounds, std::vector<std::uint64_t>(6, 90));
}

TEST_F(EnumeratorTrackerTest, EverySubsetOfTheWindowCanBeChosen) {
  tracker.update(range(1, 5), {}, true);
  std::set<Inodes> seen;
  // Stops once all ten pairs have appeared. With equally likely pairs, the chance of missing a
  // given one in 1000 draws is 0.9 to the power of 1000, practically zero.
  for (int draw = 0; draw < 1000 && seen.size() < 10; ++draw) {
    seen.insert(tracker.getRandomSampleFromMaterializedSet(2, 10));
  }
  // All ten pairs of five; a biased selection (always the first, never the last) misses some.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(RandomNumWrapperImplTest, DrawsFromTheClosedRange) {
  RandomNumWrapperImpl random;
  std::set<std::uint64_t> seen;
  for (int draw = 0; draw < 200; ++draw) {
    EXPECT_EQ(random.getRandomNum(0), 0u);
    seen.insert(random.getRandomNum(2));
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
  // The bound is itself a possible result, so computing a count as max + 1 would wrap to 0 here.
  // The call only has to complete; its result is not checked.
  random.getRandomNum(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kiv
