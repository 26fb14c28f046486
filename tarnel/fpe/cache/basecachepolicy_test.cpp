#include "tarnel/fpe/cache/basecachepolicy.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"

namespace kiv {
namespace {

using test::FpeCachePolicyFixture;
using test::kGiB;
constexpr std::uint64_t kMiB = 1ULL << 20;

TEST(CachePolicyOptionsTest, ALowerBoundAboveTheUpperBoundIsBroughtDownToIt) {
  const CachePolicyOptions options(2 * kGiB, 5 * kGiB, 0.5, kGiB, std::chrono::seconds(300),
                                   std::chrono::seconds(60));
  EXPECT_EQ(options.getUpperBound(), 2 * kGiB);
  EXPECT_EQ(options.getLowerBound(), 2 * kGiB);
  EXPECT_EQ(CachePolicyOptions(2 * kGiB, kGiB, 0.5, kGiB, {}, {}).getLowerBound(), kGiB);
}

class BaseCachePolicyTest : public ::testing::Test {
 protected:
  BaseCachePolicyTest() { f.build(); }

  BaseCachePolicy& policy() { return f.cache->getPolicy(); }
  // The next query measures the disk again.
  void letFigureExpire() { f.clock.advance(boost::chrono::seconds(15)); }

  FpeCachePolicyFixture f;
};

TEST_F(BaseCachePolicyTest, ItLogsItsSettingsWhenMade) {
  const auto lines = f.logs.startingWith("Cache lowerBound: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(", fractionOfFreeSpace: 0.5. Absolute minimum amount of free space to keep available "
                    "at all costs: "),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(", Cache Age:2592000s."), std::string::npos) << lines[0];
}

TEST_F(BaseCachePolicyTest, TheCapacityIsHalfTheFreeSpaceWithinTheBounds) {
  const struct {
    std::uint64_t freeSpace;
    bool queryFails;
    std::uint64_t capacity;
  } cases[] = {
      {10 * kGiB, false, 5 * kGiB},
      {kGiB, false, kGiB},             // half of it is below the lower bound
      {100 * kGiB, false, 25 * kGiB},  // half of it is above the upper bound
      {0, false, kGiB},
      {0, true, 25 * kGiB},  // a failed query counts as endless free space
  };
  for (const auto& c : cases) {
    f.disk.freeSpace = c.freeSpace;
    f.disk.fail = c.queryFails;
    letFigureExpire();
    EXPECT_EQ(policy().getCacheCapacity(), c.capacity) << c.freeSpace;
  }
  f.disk.fail = false;
  f.disk.freeSpace = 10 * kGiB;
  letFigureExpire();
  EXPECT_EQ(policy().getCapacityStatsString(1536),
            "Total amount in cache: 1536 [1.500KB]. Maximum cache capacity: 5368709120 [5.000GB], freeSpace: "
            "10737418240 [10.000GB]");
}

TEST_F(BaseCachePolicyTest, ARefusedWriteIsTestedAgainOnAFreshMeasurementBeforeItIsDenied) {
  f.disk.freeSpace = 2 * kGiB;
  letFigureExpire();
  const int queries = f.disk.queries;
  EXPECT_TRUE(policy().canWriteToCache(kGiB));  // leaves exactly the minimum
  EXPECT_EQ(f.disk.queries, queries + 1);

  // Someone else freed space: the kept figure refuses, the fresh one allows.
  f.disk.freeSpace = 3 * kGiB;
  EXPECT_TRUE(policy().canWriteToCache(2 * kGiB));
  EXPECT_EQ(f.disk.queries, queries + 2);

  const std::size_t mark = f.logMark();
  EXPECT_FALSE(policy().canWriteToCache(2 * kGiB + 1));
  EXPECT_EQ(f.disk.queries, queries + 3);
  EXPECT_EQ(f.logCount("Free space on disk - bytesToWrite < absolute minimum disk space to leave (3221225472 "
                       "[3.000GB] - 2147483649 [2.000GB] < 1073741824 [1.000GB]). So we deny the write.",
                       mark),
            1);

  // While the disk cannot be asked, nothing is refused.
  f.disk.fail = true;
  letFigureExpire();
  EXPECT_TRUE(policy().canWriteToCache(1000 * kGiB));
}

TEST_F(BaseCachePolicyTest, RecordsWriteOnlyWhatLeavesTheMinimumFree) {
  const FSFilePtr file = f.tree->addFile(f.tree->getFileTree().getRootFolder(), "big.bin", {});
  f.cache->createCacheFile(*file, 2 * kMiB);
  f.disk.freeSpace = kGiB + kMiB;
  letFigureExpire();
  const std::vector<char> chunk(kMiB, 'x');

  EXPECT_EQ(f.cache->receiveRemoteData(*file, chunk, 0, f.lock), static_cast<std::int64_t>(kMiB));
  // The write is taken off the measured figure at once, as the disk itself will show it.
  EXPECT_EQ(policy().getFreeSpaceForPolicy(), kGiB);
  f.disk.freeSpace = kGiB;
  EXPECT_THROW(f.cache->receiveRemoteData(*file, ConstBuffer(chunk.data(), 1), kMiB, f.lock),
               CacheOutOfSpaceException);
  EXPECT_EQ(f.cache->getCacheFile(*file).getCachedSizeFromIntervals(), kMiB);
  EXPECT_EQ(boost::filesystem::file_size(f.cache->getCacheFilePath(*file)), kMiB);

  // Bytes the cache gives back make room again.
  policy().applyFreeSpaceDelta(-static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(f.cache->receiveRemoteData(*file, ConstBuffer(chunk.data(), 1), kMiB, f.lock), 1);
}

}  // namespace
}  // namespace kiv
