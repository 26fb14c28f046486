/*
 * Exercises the cache file record through FpeCacheFile, since CoreCacheFile itself is abstract, on
 * a fixture that supplies the cache directory, clock, downloader and free-space checker. Each test
 * builds records with a chosen size and interval set, drives them and checks their fields, and
 * where it matters the data file or the captured log. The engine mutex is held from start to end
 * of a test, so waiting is covered through the predicates that a waiter tests.
 */
#include "tarnel/cache/corecachefile.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "shared/logging/logcapture.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/runtime/fmt.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

using test::setOf;

// The lock is declared after the mutex it holds, so it is taken last and released first. Tests
// pass it on to the calls that demand proof of the held mutex.
struct CoreCacheFileTest : ::testing::Test {
  test::CacheFixture fixture;
  CheckableMutex engineMutex;
  CheckableMutexLock lock{engineMutex};

  // Each call makes a new record, but records with the default id share the one data file "data".
  // Tests that need several files pass ids of their own.
  std::shared_ptr<FpeCacheFile> record(std::uint64_t inode, std::uint64_t size, IntervalSet intervals = {},
                                       const std::string& id = "data") {
    return std::make_shared<FpeCacheFile>(fixture.dependencies, InodeId(inode), id, size,
                                          std::move(intervals));
  }
};

TEST_F(CoreCacheFileTest, NewRecordState) {
  auto file = record(7, 300, setOf({{0, 10}, {100, 200}}), "abc");
  EXPECT_EQ(file->getInodeId(), InodeId(7));
  EXPECT_EQ(file->getSize(), 300u);
  EXPECT_EQ(file->getSizeAtLastConsistentState(), 300u);
  EXPECT_FALSE(file->hasDirtyData());
  EXPECT_EQ(file->getAge(), 0);
  EXPECT_EQ(file->getCacheFilePath(), fixture.cacheDir() / "abc");
  // {[0, 10), [100, 200)} holds 110 bytes, but its highest interval ends at 200.
  EXPECT_EQ(file->getCachedSizeFromIntervals(), 200u);  // the extent, not the sum
  EXPECT_EQ(record(8, 0)->getCachedSizeFromIntervals(), 0u);

  file->updateAge();
  EXPECT_EQ(file->getAge(), fixture.clock.now());
}

TEST_F(CoreCacheFileTest, WrittenRangesJoin) {
  auto file = record(1, 0);
  // The explicit length keeps the literal's terminating zero out of the buffer.
  file->writeRemoteData(ConstBuffer("0123456789", 10), 0, lock);
  file->writeRemoteData(ConstBuffer("abcdefghij", 10), 10, lock);
  // [0, 10) and [10, 20) touch without overlapping, and the set still joins them. The file's
  // contents then show that the second write landed at offset 10 and did not overwrite the first.
  EXPECT_EQ(file->getIntervals(), setOf({{0, 20}}));
  EXPECT_EQ(fixture.readFile("data"), "0123456789abcdefghij");
}

TEST_F(CoreCacheFileTest, ProgressComparesTheSetsIntervalByInterval) {
  // With this range absent and no error recorded, the two other reasons for a true result are
  // ruled out, so the table below tests the comparison of the sets alone.
  const Interval far = Interval::right_open(1000, 2000);  // never present
  const struct {
    IntervalSet previous;
    IntervalSet current;
    bool progressed;
  } cases[] = {
      {setOf({{0, 10}}), setOf({{0, 20}}), true},              // extended upward
      {setOf({{0, 10}}), setOf({{0, 10}, {50, 60}}), true},    // a range above all earlier ones
      {setOf({{0, 10}, {20, 30}}), setOf({{0, 30}}), true},    // joined
      {setOf({{50, 60}}), setOf({{0, 10}, {50, 60}}), false},  // a range below an earlier one
      {setOf({{50, 60}}), setOf({{40, 60}}), false},           // extended downward
      {setOf({{0, 10}}), setOf({{0, 10}}), false},             // nothing new
      {IntervalSet(), setOf({{5, 6}}), true},
  };
  // In the joined row [0, 10) is compared with [0, 30) and the larger upper end decides. In the
  // row extended downward 50 is compared with 40, so the current set is the smaller one. An empty
  // previous set is less than any set with an interval in it.
  for (const auto& c : cases) {
    auto file = record(1, 5000, c.current);
    EXPECT_EQ(file->downloadProgressedOrFailed(c.previous, far), c.progressed)
        << c.previous << " -> " << c.current;
  }

  // The wanted range being present, or a recorded error, counts as well.
  auto file = record(1, 5000, setOf({{50, 60}}));
  // The set is the same as before, so the comparison says no; the answer comes from [52, 58) lying
  // within [50, 60).
  EXPECT_TRUE(file->downloadProgressedOrFailed(setOf({{50, 60}}), Interval::right_open(52, 58)));
  // The recorded error makes both predicates true even for a range that is absent, so a waiter
  // gives up instead of running into its deadline.
  file->reportDownloadError(FullDownloadError{TarnelDownloadError::Offline, std::nullopt}, lock);
  EXPECT_TRUE(file->downloadProgressedOrFailed(setOf({{50, 60}}), far));
  EXPECT_TRUE(file->downloadCompletedOrFailed(far));
}

TEST_F(CoreCacheFileTest, CompletenessNeedsAllBytesAndNoOtherDownload) {
  // With size 0 the range to cover is empty, so no intervals, or stray ones such as [5, 9), make
  // no difference.
  EXPECT_TRUE(record(1, 0)->isCompletelyDownloaded());
  EXPECT_TRUE(record(1, 0, setOf({{5, 9}}))->isCompletelyDownloaded());
  EXPECT_TRUE(record(1, 100, setOf({{0, 100}}))->isCompletelyDownloaded());
  // One byte short at either end is enough to fail: [0, 99) lacks byte 99 and [1, 100) lacks byte
  // 0.
  EXPECT_FALSE(record(1, 100, setOf({{0, 99}}))->isCompletelyDownloaded());
  EXPECT_FALSE(record(1, 100, setOf({{1, 100}}))->isCompletelyDownloaded());

  // The downloader is asked by inode, so records made after this line see the entry as well. An
  // update of this kind leaves a full file complete, while the other kind of download makes even
  // an empty file incomplete.
  fixture.downloader.mfoUpdateInProgress.insert(InodeId(1));
  EXPECT_TRUE(record(1, 100, setOf({{0, 100}}))->isCompletelyDownloaded());
  fixture.downloader.nonMfoInProgress.insert(InodeId(1));
  EXPECT_FALSE(record(1, 0)->isCompletelyDownloaded());
  EXPECT_TRUE(record(1, 0)->isCurrentlyBeingDownloaded());
}

TEST_F(CoreCacheFileTest, SizeLimitedInterval) {
  auto file = record(1, 100);
  EXPECT_EQ(file->getSizeLimitedInterval(Interval::right_open(10, 500)), Interval::right_open(10, 100));
  // Both bounds lie past the end and drop to 100, which leaves an empty range.
  EXPECT_EQ(file->getSizeLimitedInterval(Interval::right_open(200, 500)), Interval::right_open(100, 100));
}

TEST_F(CoreCacheFileTest, DownloadsOverOneMebibyteNeedRoom) {
  // No room at all, so a download that gets as far as the check is refused.
  fixture.checker.limit = 0;
  auto file = record(9, 0);
  EXPECT_NO_THROW(file->reportDownloadStarted(1048576));
  try {
    file->reportDownloadStarted(1048577);
    FAIL() << "no room was asked for";
  } catch (const CacheOutOfSpaceException& e) {
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 9u);
  }
  // A single entry shows that the download of exactly 1 MiB went through without the checker being
  // asked, not that it was asked and agreed.
  EXPECT_EQ(fixture.checker.asked, std::vector<std::uint64_t>{1048577});
}

TEST_F(CoreCacheFileTest, UploadTracking) {
  auto file = record(1, 100);
  file->markCacheFileDirty();
  bool synced = false;
  // Captures by reference, so changing `synced` later changes the answer of this same predicate.
  const auto isSynced = [&] { return synced; };

  file->reportUploadStarted(100);
  file->reportUploadStarted(50);  // the larger pending size stays
  // 50 is not the pending 100, so the call has no effect and the upload goes on.
  file->reportUploadSucceeded(50, isSynced);
  EXPECT_TRUE(file->hasDirtyData());

  file->reportUploadSucceeded(100, isSynced);  // ends the upload, but the file is not synced
  EXPECT_TRUE(file->hasDirtyData());
  synced = true;
  // Size and predicate would both fit now, but the call before has ended the upload, so a repeated
  // success cannot clear the flag.
  file->reportUploadSucceeded(100, isSynced);  // no upload in progress any more
  EXPECT_TRUE(file->hasDirtyData());

  // A new upload starts the tracking afresh, and with a matching size and a synced file the flag
  // finally goes.
  file->reportUploadStarted(120);
  file->reportUploadSucceeded(120, isSynced);
  EXPECT_FALSE(file->hasDirtyData());
}

TEST_F(CoreCacheFileTest, ClearingDataFreesTheExtentAndRemovesTheFile) {
  auto file = record(1, 0);
  file->writeRemoteData(ConstBuffer("abc", 3), 10, lock);
  file->markCacheFileDirty();
  // Three bytes at offset 10 make the interval [10, 13), so the extent freed is 13 and not 3.
  EXPECT_EQ(file->invalidateDataAndSetSize(40), 13u);
  EXPECT_TRUE(file->getIntervals().empty());
  EXPECT_FALSE(file->hasDirtyData());
  EXPECT_EQ(file->getSize(), 40u);
  EXPECT_EQ(file->getSizeAtLastConsistentState(), 40u);
  // An empty result means that the file is gone, not that it has no contents.
  EXPECT_FALSE(fixture.readFile("data"));
}

TEST_F(CoreCacheFileTest, ClearingDataLogsTheInode) {
  auto file = record(7, 0);
  test::LogCapture log;
  file->clearData();
  // Comparing the whole list fixes the order as well and rules out further lines. The record has
  // no intervals, so clearing logs both steps even when there is nothing to free.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Clearing data for cache file: 7", "Deleting cache file on disk: 7"}));
}

TEST_F(CoreCacheFileTest, UnsyncedFilesAreRefusedWithTheirInode) {
  auto file = record(5, 10);
  EXPECT_NO_THROW(file->throwIfNotASyncableFile([] { return true; }));
  // Starts after the accepted call, so the single record expected below belongs to the refusal.
  test::LogCapture log;
  try {
    file->throwIfNotASyncableFile([] { return false; });
    FAIL();
  } catch (const FileIsNotASyncableFileException& e) {
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 5u);
  }
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, logging::Level::error);
  EXPECT_EQ(log.records()[0].text, "inodeId: 5 is not a syncable file, cannot be downloaded");
}

TEST_F(CoreCacheFileTest, ChangingTheInodeLogsOnlyARealChange) {
  test::LogCapture log;
  auto file = record(5, 10, {}, "abc");
  file->setInodeId(InodeId(5));
  // Setting the inode it already has returns before the log line.
  EXPECT_EQ(log.count("Changing inodeId"), 0);
  file->setInodeId(InodeId(6));
  EXPECT_EQ(file->getInodeId(), InodeId(6));
  // The quotes come from streaming a boost path; the name in them is the cache data id, which
  // stays when the inode changes.
  EXPECT_GE(log.find("Changing inodeId from 5 to 6(6 <--> \"abc\")"), 0);
}

// Start-up reconciliation against real data files, through the prefetching provider.
TEST_F(CoreCacheFileTest, FixMetadataFromCacheFile) {
  // Every record starts with size 100, so the rows differ in the dirty flag, the length of the
  // data file and the intervals. Rows with [0, 60) and a file of 100 bytes show that an agreeing
  // size does not make the missing part count as present.
  const struct {
    const char* what;
    bool dirty;
    std::optional<std::size_t> onDisk;  // none: no data file
    IntervalSet intervals;
    FixMetadataResult result;
    std::uint64_t size;
    IntervalSet intervalsAfter;
    std::optional<std::size_t> onDiskAfter;
  } cases[] = {
      {"clean, file shorter", false, 40, setOf({{0, 100}}), FixMetadataResult::None, 100, setOf({{0, 40}}),
       40},
      {"clean, file shorter, holes stay holes", false, 40, setOf({{0, 10}, {20, 30}, {35, 100}}),
       FixMetadataResult::None, 100, setOf({{0, 10}, {20, 30}, {35, 40}}), 40},
      {"clean, file longer", false, 160, setOf({{0, 100}}), FixMetadataResult::None, 100, setOf({{0, 100}}),
       100},
      {"clean, file agrees", false, 100, setOf({{0, 60}}), FixMetadataResult::None, 100, setOf({{0, 60}}),
       100},
      {"clean, no file", false, std::nullopt, setOf({{0, 60}}), FixMetadataResult::None, 100, IntervalSet(),
       std::nullopt},
      {"dirty, file shorter", true, 40, setOf({{0, 100}}), FixMetadataResult::DirtySizeChanged, 40,
       setOf({{0, 40}}), 40},
      {"dirty, file longer", true, 160, setOf({{0, 100}}), FixMetadataResult::DirtySizeChanged, 160,
       setOf({{0, 160}}), 160},
      {"dirty, file agrees", true, 100, setOf({{0, 60}}), FixMetadataResult::None, 100, setOf({{0, 60}}),
       100},
      {"dirty, no file", true, std::nullopt, setOf({{0, 100}}), FixMetadataResult::DirtyDataMissing, 100,
       setOf({{0, 100}}), std::nullopt},
  };
  std::vector<std::shared_ptr<FpeCacheFile>> records;
  // All data files are in place before the provider is built, so it finds them whether it reads
  // the sizes then or when asked.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "record" + std::to_string(i);
    if (cases[i].onDisk) {
      fixture.writeFile(id, std::string(*cases[i].onDisk, 'x'));
    }
    // Inode and id get different numbers, 10 and "record0" in the first row, so a log line that
    // named the wrong one would fail.
    records.push_back(record(i + 10, 100, cases[i].intervals, id));
    if (cases[i].dirty) {
      records.back()->markCacheFileDirty();
    }
  }
  // The record's size first, then the data file's.
  const auto sizes = [](const char* relation, std::size_t onDisk) {
    return " is " + std::string(relation) + " cached size on disk (" + fmt::prettySize(std::uint64_t{100}) +
           " " + relation + " " + fmt::prettySize(std::uint64_t{onDisk}) + "), ";
  };
  // Matched to the cases by index, hence the size check below. An empty text stands for a row in
  // which nothing may be logged.
  const std::string logged[] = {
      sizes(">", 40) + "fixing size",
      sizes(">", 40) + "fixing size",
      sizes("<", 160) + "resizing cache file",
      "",
      " doesn't exist, resetting intervals",
      sizes("!=", 40) + "and has dirty data.",
      sizes("!=", 160) + "and has dirty data.",
      "",
      " doesn't exist and file is dirty, marking as deleted",
  };
  static_assert(std::size(logged) == std::size(cases));
  PrefetchingCacheOnDiskSizeProvider provider(fixture.cacheDir(), 100000);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& file = *records[i];
    test::LogCapture log(logging::Level::info);
    EXPECT_EQ(file.fixMetadataFromCacheFile(provider), c.result) << c.what;
    if (logged[i].empty()) {
      EXPECT_TRUE(log.texts().empty()) << c.what;
    } else {
      const std::string subject =
          (c.onDisk ? "Size of Cache File " : "Cache Data for Cache File ") + std::to_string(i + 10);
      EXPECT_EQ(log.texts(), std::vector<std::string>{subject + logged[i]}) << c.what;
    }
    EXPECT_EQ(file.getSize(), c.size) << c.what;
    EXPECT_EQ(file.getIntervals(), c.intervalsAfter) << c.what;
    const auto contents = fixture.readFile(file.getCacheDataId());
    // Compares lengths on disk: the clean file of 160 bytes is cut to 100, while a dirty file
    // keeps its length and the record follows it.
    EXPECT_EQ(contents ? std::optional<std::size_t>(contents->size()) : std::nullopt, c.onDiskAfter)
        << c.what;
    // Reconciling leaves the dirty flag alone in each row, even when the data is missing.
    EXPECT_EQ(file.hasDirtyData(), c.dirty) << c.what;
  }
}

TEST_F(CoreCacheFileTest, FixMetadataPassesOnAnUnreadableDataFile) {
  // A directory takes the place of the data file, so it exists but has no file size to give. The
  // error has to come through: treated as a missing file, it would make this clean record drop its
  // intervals.
  fs::create_directory(fixture.cacheDir() / "folder");
  auto file = record(1, 100, setOf({{0, 100}}), "folder");
  PrefetchingCacheOnDiskSizeProvider provider(fixture.cacheDir(), 100000);
  EXPECT_THROW(file->fixMetadataFromCacheFile(provider), fs::filesystem_error);
}

}  // namespace
}  // namespace kiv
