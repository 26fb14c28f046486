/*
 * Checks the free-space figure against a fake disk and a clock moved by hand: when a write is
 * allowed, how long a figure is reused, what a failed query does and how deltas move it. Each test
 * gets a fresh checker with a minimum of 1 GiB and no figure yet. The disk's query counter shows
 * whether a value was measured or reused.
 */
#include "tarnel/fpe/cache/freespacechecker.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <limits>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {
namespace {

using test::kGiB;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

class FreeSpaceCheckerTest : public ::testing::Test {
 protected:
  test::FakeDiskUtils disk;
  ManualSystemClock clock;
  // Declared after the disk and the clock because it keeps references to both: members are
  // destroyed in reverse order.
  FreeSpaceChecker checker{"/cache/dir", disk, clock, kGiB};
};

TEST_F(FreeSpaceCheckerTest, AWriteMustLeaveTheMinimumFree) {
  const struct {
    std::uint64_t freeSpace, bytes;
    bool allowed;
  } cases[] = {
      {2 * kGiB, kGiB, true},  // leaves exactly the minimum
      {2 * kGiB, kGiB + 1, false},
      {2 * kGiB, 0, true},
      {kGiB / 2, kGiB, false},  // more than is free: nothing would remain, no wrap-around
      {kGiB / 2, 0, false},     // already below the minimum
      {kLargest, kLargest - kGiB, true},
  };
  for (const auto& c : cases) {
    disk.freeSpace = c.freeSpace;
    // Forced, because the clock stands still and the figure of the first case would otherwise
    // serve the later ones.
    EXPECT_EQ(checker.canWrite(c.bytes, true), c.allowed) << c.freeSpace << " - " << c.bytes;
  }
  EXPECT_EQ(disk.queried, "/cache/dir");
}

TEST_F(FreeSpaceCheckerTest, AFigureIsReusedForFifteenSecondsUnlessARefreshIsForced) {
  disk.freeSpace = 5 * kGiB;
  EXPECT_EQ(checker.getFreeSpace(false), 5 * kGiB);
  disk.freeSpace = 3 * kGiB;
  clock.advance(boost::chrono::seconds(14));
  EXPECT_EQ(checker.getFreeSpace(false), 5 * kGiB);
  EXPECT_EQ(disk.queries, 1);
  EXPECT_EQ(checker.getFreeSpace(true), 3 * kGiB);
  EXPECT_EQ(disk.queries, 2);

  disk.freeSpace = 2 * kGiB;
  // This is 28 seconds after the first reading, so reuse here proves that a forced refresh
  // restarts the interval.
  clock.advance(boost::chrono::seconds(14));
  EXPECT_EQ(checker.getFreeSpace(false), 3 * kGiB);  // 14 s after the forced refresh
  clock.advance(boost::chrono::seconds(1));
  EXPECT_EQ(checker.getFreeSpace(false), 2 * kGiB);
  EXPECT_EQ(disk.queries, 3);
}

TEST_F(FreeSpaceCheckerTest, AFailedQueryAllowsEveryWriteAndTheNextQueryMeasuresAgain) {
  disk.freeSpace = 4 * kGiB;
  EXPECT_EQ(checker.getFreeSpace(false), 4 * kGiB);
  disk.fail = true;
  test::LogCapture logs(logging::Level::warning);
  EXPECT_EQ(checker.getFreeSpace(true), kLargest);
  EXPECT_TRUE(checker.canWrite(100 * kGiB, true));
  // One warning comes from the forced read and one from the read inside canWrite().
  ASSERT_EQ(logs.startingWith("Getting Free space on disk failed with ").size(), 2u);
  EXPECT_NE(logs.texts()[0].find(". Assuming large free disk space."), std::string::npos);
  // The figure measured before the failures stays; a failure does not renew it.
  EXPECT_EQ(checker.getFreeSpace(false), 4 * kGiB);
  disk.fail = false;
  disk.freeSpace = kGiB;
  clock.advance(boost::chrono::seconds(15));
  EXPECT_EQ(checker.getFreeSpace(false), kGiB);
}

TEST_F(FreeSpaceCheckerTest, DeltasMoveTheMeasuredFigureAndSaturateAtBothEnds) {
  checker.applyFreeSpaceDelta(1000);  // nothing measured yet: no effect
  disk.freeSpace = 10000;
  EXPECT_EQ(checker.getFreeSpace(false), 10000u);
  EXPECT_EQ(disk.queries, 1);

  const struct {
    std::int64_t delta;
    std::uint64_t after;
  } steps[] = {
      {3000, 7000},  // written to the cache
      {-500, 7500},  // released
      {9000, 0},     // more than is free
      {-200, 200},
      {std::numeric_limits<std::int64_t>::min(), 200 + (1ULL << 63)},
      {std::numeric_limits<std::int64_t>::min(), kLargest},
      {-1, kLargest},
  };
  for (const auto& step : steps) {
    // Each step starts from the figure the last one left: 0 + 200 = 200, then 2^63 more still fits
    // in 64 bits, but a second 2^63 does not, so the figure stops at the maximum.
    checker.applyFreeSpaceDelta(step.delta);
    EXPECT_EQ(checker.getFreeSpace(false), step.after) << step.delta;
  }
  EXPECT_EQ(disk.queries, 1);  // deltas never measure and never renew the figure's time
  clock.advance(boost::chrono::seconds(15));
  // The disk still reports 10000, so the new measurement replaces all that the deltas had built
  // up.
  EXPECT_EQ(checker.getFreeSpace(false), 10000u);
}

}  // namespace
}  // namespace kiv
