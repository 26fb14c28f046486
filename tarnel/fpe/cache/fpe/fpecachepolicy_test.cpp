/*
 * Drives the policy over a real database and cache folder with a manual clock, mostly by running a
 * pass on the test's own thread and once through the eviction thread. Files are added with ages
 * set relative to the cutoff, the cache is built over them, and the items the system holds are
 * reported; after the pass the tests compare the in-memory record, the database row, the data
 * file, the metrics and the recorded system evictions. Records must be added before build(), and
 * the engine mutex must be free while a pass runs.
 */
#include "tarnel/fpe/cache/fpe/fpecachepolicy.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"

namespace kiv {
namespace {

using test::FpeCachePolicyFixture;

// Must equal the maximum age in the fixture's default options, 30 days or 2592000 seconds, since
// the cutoff below is worked out from it.
constexpr std::int64_t kMaxAge = 30 * 86400;

class FpeCachePolicyTest : public ::testing::Test {
 protected:
  // The age kept in the file's cachefiles row.
  std::int64_t storedAge(const MacFSFile& file) {
    // Read from the table rather than the record, to show that a renewed age was also written
    // back.
    return std::stoll(dbtest::scalar(f.database->connection(), "SELECT age FROM cachefiles WHERE inodeId=" +
                                                                   std::to_string(file.getInodeId().get())));
  }
  bool dataFileExists(const std::string& name) const {
    return boost::filesystem::exists(f.cacheDir() / ("data-" + name));
  }
  // The CACHE_EVICTION metrics sent, each with its reason.
  std::vector<std::string> evictionReasons() const {
    std::vector<std::string> reasons;
    for (const auto& sent : f.sender.sent()) {
      if (sent.metricName == "CACHE_EVICTION") {
        reasons.push_back(sent.keyValuePairs.at(MetricField::SYNCABILITY_REASON));
      }
    }
    return reasons;
  }
  // One pass as the eviction thread runs it: without the engine mutex held by the caller.
  void runPass() {
    // The fixture holds the engine mutex from its construction on; the pass takes it by itself and
    // lets go of it for the system evictions.
    f.lock.unlock();
    f.policy().evictIfNecessary();
    f.lock.lock();
  }

  // Declared first, because the two values below are initialized from its clock. They stay equal
  // to the policy's view only until a test advances that clock.
  FpeCachePolicyFixture f;
  const std::int64_t now = f.clock.now();
  const std::int64_t cutoff = now - kMaxAge;
};

TEST_F(FpeCachePolicyTest, APassEvictsOnlyOldCleanMaterializedFilesNotMarkedForOffline) {
  // One file's starting state and, in `evicted`, its expected fate; `file` is filled in when the
  // file is added.
  struct Case {
    std::string name;
    std::int64_t age;
    bool dirty, offline, materialized, downloading;
    bool evicted;
    FSFilePtr file;
  };
  // Each file that must stay fails exactly one condition and meets the others, so a condition that
  // stopped working would show up under that file's name.
  std::vector<Case> cases = {
      {"old.bin", cutoff - 10, false, false, true, false, true, {}},
      {"oldest.bin", cutoff - 500, false, false, true, false, true, {}},
      {"dirty.bin", cutoff - 10, true, false, true, false, false, {}},
      {"offline.bin", cutoff - 10, false, true, true, false, false, {}},
      {"notmaterialized.bin", cutoff - 10, false, false, false, false, false, {}},
      {"downloading.bin", cutoff - 10, false, false, true, true, false, {}},
      {"atcutoff.bin", cutoff, false, false, true, false, false, {}},  // strictly older only
      {"young.bin", now - 60, false, false, true, false, false, {}},
  };
  std::vector<InodeId> materialized;
  for (Case& c : cases) {
    c.file = f.addCachedFile(c.name, 1000, 1000, c.age);
    if (c.dirty) {
      // Set on the record directly, as there is no cache yet to go through.
      f.records.at(c.file->getInodeId())->markCacheFileDirty();
    }
    c.file->setMarkForOffline(c.offline);
    if (c.materialized) {
      materialized.push_back(c.file->getInodeId());
    }
    if (c.downloading) {
      f.downloader.nonMfoInProgress.insert(c.file->getInodeId());
    }
  }
  FpeCache& cache = f.build();
  f.materialize(materialized);
  const std::uint64_t freeBefore = f.policy().getFreeSpaceForPolicy();

  const std::size_t mark = f.logMark();
  runPass();

  for (const Case& c : cases) {
    const FpeCacheFile& record = cache.getCacheFile(*c.file);
    // An evicted file keeps its record: the extents become empty and the age becomes the present,
    // in memory and in the row.
    if (c.evicted) {
      EXPECT_EQ(record.getCachedSizeFromIntervals(), 0u) << c.name;
      EXPECT_FALSE(dataFileExists(c.name)) << c.name;
      EXPECT_EQ(record.getAge(), now) << c.name;
      EXPECT_EQ(storedAge(*c.file), now) << c.name;
    } else {
      EXPECT_EQ(record.getCachedSizeFromIntervals(), 1000u) << c.name;
      EXPECT_TRUE(dataFileExists(c.name)) << c.name;
      EXPECT_EQ(storedAge(*c.file), c.age) << c.name;
    }
  }
  // Oldest first, each once, with the 30 s time-out and the engine mutex released.
  EXPECT_EQ(f.domain.evicted,
            (std::vector<InodeId>{cases[1].file->getInodeId(), cases[0].file->getInodeId()}));
  // One time-out for each of the two evicted files. The order above follows age, not insertion:
  // cutoff - 500 comes before cutoff - 10.
  EXPECT_EQ(f.domain.timeouts, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(30000))));
  EXPECT_EQ(f.domain.engineMutexHeld, (std::vector<bool>{false, false}));
  // One "Age" metric as each file is cleared and one more after its system eviction.
  EXPECT_EQ(evictionReasons(), (std::vector<std::string>(4, "Age")));
  EXPECT_EQ(f.sender.unexpectedCalls(), std::vector<std::string>());
  // The whole pass flushes once, however many files it evicts.
  EXPECT_EQ(f.flush.flushes, 1);
  // The released bytes are credited to the free space at once.
  EXPECT_EQ(f.policy().getFreeSpaceForPolicy(), freeBefore + 2000);
  EXPECT_EQ(f.logCount("Pre capacity stats: ", mark), 1);
  EXPECT_EQ(f.logCount("Post capacity stats: ", mark), 1);
  EXPECT_EQ(f.logCount("About to evict cache file because of Age with inodeId: ", mark), 2);

  // Their ages are renewed: the next pass finds nothing, asks the system nothing and logs only
  // the figures before it.
  const std::size_t again = f.logMark();
  runPass();
  // The recorder adds up over passes, so a count still at 2 means no new request.
  EXPECT_EQ(f.domain.evicted.size(), 2u);
  EXPECT_EQ(f.logCount("Pre capacity stats: ", again), 1);
  EXPECT_EQ(f.logCount("Post capacity stats: ", again), 0);
}

TEST_F(FpeCachePolicyTest, ARowWithoutARecordInMemoryIsSkippedWithAWarningAndThePassGoesOn) {
  // Older than the other file, so the pass meets it first and has to get past it. The last
  // argument leaves out the in-memory record but keeps the row and the data file.
  const FSFilePtr lost = f.addCachedFile("lost.bin", 10, 10, cutoff - 100, false);
  const FSFilePtr kept = f.addCachedFile("old.bin", 10, 10, cutoff - 50);
  f.build();
  f.materialize({lost->getInodeId(), kept->getInodeId()});

  const std::size_t mark = f.logMark();
  runPass();

  EXPECT_EQ(f.logCount("Skipping age eviction of inodeId: " + std::to_string(lost->getInodeId().get()), mark,
                       logging::Level::warning),
            1);
  EXPECT_EQ(f.domain.evicted, (std::vector<InodeId>{kept->getInodeId()}));
  EXPECT_EQ(f.cache->getCacheFile(*kept).getCachedSizeFromIntervals(), 0u);
  // The skip comes before any clearing, so the data file is left alone.
  EXPECT_TRUE(dataFileExists("lost.bin"));
  EXPECT_FALSE(f.exitSignal.isExitTriggered());
}

TEST_F(FpeCachePolicyTest, AFileThatCannotBeClearedReleasesNothingAndIsStillEvictedFromTheSystem) {
  const FSFilePtr stuck = f.addCachedFile("stuck.bin", 10, 10, cutoff - 100);
  const FSFilePtr fine = f.addCachedFile("fine.bin", 10, 10, cutoff - 50);
  // A data path that cannot be removed: a folder with something in it.
  boost::filesystem::remove(f.cacheDir() / "data-stuck.bin");
  // Removing a folder that is not empty fails, which makes the clearing of this file fail too.
  boost::filesystem::create_directories(f.cacheDir() / "data-stuck.bin" / "inside");
  f.build();
  f.materialize({stuck->getInodeId(), fine->getInodeId()});
  const std::uint64_t freeBefore = f.policy().getFreeSpaceForPolicy();

  const std::size_t mark = f.logMark();
  runPass();

  EXPECT_EQ(f.logCount("Error deleting cache data: ", mark, logging::Level::warning), 1);
  // The pass lists an item for system eviction without looking at whether its data could be
  // cleared.
  EXPECT_EQ(f.domain.evicted, (std::vector<InodeId>{stuck->getInodeId(), fine->getInodeId()}));
  EXPECT_EQ(f.policy().getFreeSpaceForPolicy(), freeBefore + 10);  // only the file that went
  // The old age stays in the row, so a later pass will pick this file as a candidate again.
  EXPECT_EQ(storedAge(*stuck), cutoff - 100);
  EXPECT_EQ(storedAge(*fine), now);
}

TEST_F(FpeCachePolicyTest, AFailedSystemEvictionIsReportedAndTheNextItemFollows) {
  const FSFilePtr failing = f.addCachedFile("failing.bin", 10, 10, cutoff - 100);
  const FSFilePtr fine = f.addCachedFile("fine.bin", 10, 10, cutoff - 50);
  f.build();
  f.materialize({failing->getInodeId(), fine->getInodeId()});
  // The domain notes the request and then throws for this inode.
  f.domain.failing.insert(failing->getInodeId());

  runPass();

  // The list holds requests, not successes, so the failed item is in it as well.
  EXPECT_EQ(f.domain.evicted, (std::vector<InodeId>{failing->getInodeId(), fine->getInodeId()}));
  std::vector<test::MetricRecordingIpcSender::Sent> failures;
  for (const auto& sent : f.sender.sent()) {
    if (sent.metricName == "FPE_SYSTEM_FILE_EVICTION_ERROR") {
      failures.push_back(sent);
    }
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].moduleName, "lru_eviction");
  EXPECT_EQ(failures[0].inodeId, failing->getInodeId());
  // Two for each file: the second is sent after the catch, whether or not the system eviction
  // worked.
  EXPECT_EQ(evictionReasons(), (std::vector<std::string>(4, "Age")));
  // What the engine's cache dropped stays dropped.
  EXPECT_EQ(f.cache->getCacheFile(*failing).getCachedSizeFromIntervals(), 0u);
}

TEST_F(FpeCachePolicyTest, TheCachedSizeLeavesOutFilesMarkedForOffline) {
  f.addCachedFile("a.bin", 5000, 3000, now);
  const FSFilePtr offline = f.addCachedFile("offline.bin", 9000, 9000, now);
  f.addCachedFile("empty.bin", 7000, 0, now);
  f.build();
  // Downloaded extents are added up, not file sizes: 3000 + 9000 + 0, where the sizes would give
  // 21000.
  EXPECT_EQ(f.policy().getTotalCachedSize(), 12000u);
  offline->setMarkForOffline(true);
  // The mark takes effect without a rebuild, because the total is summed afresh on each call:
  // 12000 - 9000 leaves 3000.
  EXPECT_EQ(f.policy().getTotalCachedSize(), 3000u);
}

TEST_F(FpeCachePolicyTest, TheEvictionThreadRunsWhenAskedAndThenEveryInterval) {
  // One second past the cutoff is enough, as the comparison is strict.
  const FSFilePtr old = f.addCachedFile("old.bin", 10, 10, cutoff - 1);
  f.build();
  f.materialize({old->getInodeId()});
  // The wait count when a pass starts: the thread waits again only after that pass.
  std::atomic<std::uint64_t> waitsAtPass{0};
  // Set before the thread is triggered, since the hook runs on that thread.
  f.flush.onFlush = [&] { waitsAtPass = f.clock.blockedWaits(); };
  // Stays released to the end, because the eviction thread needs the mutex for its passes; the
  // fixture's destructor copes with a lock that is not held.
  f.lock.unlock();

  f.policy().triggerEvictIfNecessary();
  // Waiting for the eviction alone would not do: the thread must be back in its timed wait before
  // the clock moves, or the advance could come too early to wake it. `calls` is polled because it
  // is atomic, unlike the recorded vectors.
  ASSERT_TRUE(test::waitUntil([&] { return f.domain.calls == 1 && f.clock.blockedWaits() > waitsAtPass; }));
  EXPECT_EQ(f.flush.flushes, 1);

  // The next pass comes one interval after the last; it finds the renewed file young again.
  f.clock.advance(boost::chrono::seconds(300));
  // The 300 seconds match the eviction interval in the default options, so one advance brings one
  // more pass.
  ASSERT_TRUE(test::waitUntil([&] { return f.flush.flushes == 2; }));

  f.policy().stopEvictions();
  f.policy().triggerEvictIfNecessary();  // no thread any more: nothing runs, nothing waits
  // Still 1 after two passes: the first renewed the file's age, which is now only 300 seconds old.
  EXPECT_EQ(f.domain.calls, 1);
  EXPECT_EQ(f.flush.flushes, 2);
}

}  // namespace
}  // namespace kiv
