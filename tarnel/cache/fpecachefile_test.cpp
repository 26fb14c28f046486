/*
 * Checks the record's rules against real files in a fixture's cache folder and a downloader that
 * only records requests. Tests build a record, drive it through writes, resets or hand-overs, then
 * compare its id and intervals with what lies on disk under the old and new names. Stream closing
 * is not visible directly, so it is inferred from whether a removed file comes back on the next
 * write.
 */
#include "tarnel/cache/fpecachefile.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"
#include "tarnel/cache/tarneldownloaderror.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using Operation = CoreCacheFile::FileOperationType;

struct FpeCacheFileTest : ::testing::Test {
  // Each call makes a separate record, but with the same inode id 4 and data file name, which the
  // expectations below spell out. Intervals can be claimed here without a data file behind them.
  std::shared_ptr<FpeCacheFile> record(std::uint64_t size, IntervalSet intervals = {}) {
    return std::make_shared<FpeCacheFile>(fixture.dependencies, InodeId(4), "old-id", size,
                                          std::move(intervals));
  }

  test::CacheFixture fixture;
  CheckableMutex engineMutex;
  // Declared after the mutex, so it is taken once the mutex exists and released before the mutex
  // is destroyed.
  CheckableMutexLock lock{engineMutex};
};

// The clean record goes first to show that the dirty mark alone causes the refusal. The flag is
// true in one pass and false in the other, without effect on the outcome.
TEST_F(FpeCacheFileTest, DirtyDataSurvivesOnlyEditsAndDeletes) {
  auto file = record(10);
  for (Operation operation :
       {Operation::Edit, Operation::Delete, Operation::Move, Operation::CreateConflictCopy}) {
    EXPECT_NO_THROW(file->verifyCanDiscardCacheFile(operation, true));
  }
  file->markCacheFileDirty();
  for (Operation operation : {Operation::Edit, Operation::Delete}) {
    try {
      file->verifyCanDiscardCacheFile(operation, false);
      // Reached only when nothing was thrown; the number tells which operation of the loop slipped
      // through.
      ADD_FAILURE() << static_cast<int>(operation);
    } catch (const CacheFileHasDirtyDataException& e) {
      EXPECT_EQ(exceptionMessage(e), "Cannot invalidate and set size when cache file has dirty data.");
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 4u);
    }
  }
  EXPECT_NO_THROW(file->verifyCanDiscardCacheFile(Operation::Move, false));
  EXPECT_NO_THROW(file->verifyCanDiscardCacheFile(Operation::CreateConflictCopy, false));
}

// On POSIX systems an open descriptor keeps working after its name is removed, so a stream left
// open would write to the nameless file and the name would stay missing.
TEST_F(FpeCacheFileTest, FinishedDownloadsCloseTheDataFile) {
  auto file = record(0);
  file->writeRemoteData(ConstBuffer("abc", 3), 0, lock);
  file->reportDownloadComplete();
  // A closed stream opens the file again: the removed name comes back.
  fs::remove(fixture.cacheDir() / "old-id");
  file->writeRemoteData(ConstBuffer("d", 1), 3, lock);
  // The reopened file is new, so a write at offset 3 leaves bytes 0 to 2 as zeros. The explicit
  // length 4 is needed because the literal starts with NUL characters.
  EXPECT_EQ(fixture.readFile("old-id"), std::string("\0\0\0d", 4));

  // The write of "d" left the stream open again, which sets up the same check for the error path.
  fs::remove(fixture.cacheDir() / "old-id");
  file->reportDownloadError(FullDownloadError{TarnelDownloadError::Offline, std::nullopt}, lock);
  EXPECT_EQ(file->getDownloadError(), TarnelDownloadError::Offline);
  file->writeRemoteData(ConstBuffer("e", 1), 4, lock);
  // Only the file's presence matters here, so the contents are not compared.
  EXPECT_TRUE(fixture.readFile("old-id"));
}

TEST_F(FpeCacheFileTest, AsynchronousDownloadIsRequestedOnlyWhenNeeded) {
  const auto synced = [] { return true; };
  const auto notSynced = [] { return false; };
  // Size 3 with [0, 3) leaves no byte missing, so this file needs no download even though it is
  // not synced.
  auto complete = record(3, IntervalSet(Interval::right_open(0, 3)));
  EXPECT_FALSE(complete->scheduleDownloadIfNeeded(notSynced, false, "x"));
  EXPECT_THROW(record(3)->scheduleDownloadIfNeeded(notSynced, false, "x"), FileIsNotASyncableFileException);
  // Neither the complete file nor the refused one may have reached the downloader.
  EXPECT_TRUE(fixture.downloader.scheduled.empty());

  EXPECT_TRUE(record(3)->scheduleDownloadIfNeeded(synced, true, "Preview"));
  EXPECT_TRUE(record(3)->scheduleDownloadIfNeeded(synced, false, ""));
  // Two records of one inode give two entries, as this downloader lists calls and does not merge
  // them. ASSERT stops the test before the indexing below could run past the end.
  ASSERT_EQ(fixture.downloader.scheduled.size(), 2u);
  EXPECT_EQ(fixture.downloader.scheduled[0].itemType, ItemType::MAC_PACKAGE);
  EXPECT_EQ(fixture.downloader.scheduled[0].reason, DownloadReason::ON_DEMAND);
  EXPECT_EQ(fixture.downloader.scheduled[0].processName, "Preview");
  EXPECT_EQ(fixture.downloader.scheduled[0].size, 3u);
  EXPECT_EQ(fixture.downloader.scheduled[1].itemType, ItemType::FILE);
}

// The record starts at size 0 and the ten written bytes raise it to 10. The reset must take the id
// and intervals but leave that size and the dirty mark.
TEST_F(FpeCacheFileTest, ResetKeepsTheOldDataFileAndUndoRestoresIt) {
  auto file = record(0);
  file->writeRemoteData(ConstBuffer("0123456789", 10), 0, lock);
  file->markCacheFileDirty();

  const CacheDataIdAndIntervals old = file->resetCacheDataIdAndIntervals();
  EXPECT_EQ(old.cacheDataId, "old-id");
  EXPECT_EQ(old.intervals, IntervalSet(Interval::right_open(0, 10)));
  EXPECT_NE(file->getCacheDataId(), "old-id");
  EXPECT_EQ(file->getCachedSizeFromIntervals(), 0u);
  EXPECT_EQ(file->getSize(), 10u);
  EXPECT_TRUE(file->hasDirtyData());
  EXPECT_EQ(fixture.readFile("old-id"), "0123456789");

  // New data goes to the new identity.
  file->writeRemoteData(ConstBuffer("x", 1), 0, lock);
  // Closes the stream opened under the new id before its file is read and the id is switched back.
  file->reportDownloadComplete();
  EXPECT_EQ(fixture.readFile(file->getCacheDataId()), "x");
  EXPECT_EQ(fixture.readFile("old-id"), "0123456789");

  // The undo gets exactly what the reset returned; the byte written under the new id does not
  // appear in the restored intervals.
  file->undoResetCacheDataIdAndIntervals(old.cacheDataId, old.intervals);
  EXPECT_EQ(file->getCacheDataId(), "old-id");
  EXPECT_EQ(file->getIntervals(), old.intervals);
}

// No bytes are recorded, so the missing data file is no loss and an empty one is made under the
// old id.
TEST_F(FpeCacheFileTest, HandingOverAnEmptyRecordMakesAnEmptyFileThatUndoRemoves) {
  auto file = record(0);
  const GiveUpOwnershipInfo info = file->giveUpOwnershipOfCacheFileSysPath(lock);
  EXPECT_EQ(info.cacheDataId, "old-id");
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(info.createdEmptyFile);
  EXPECT_EQ(*info.createdEmptyFile, fixture.cacheDir() / "old-id");
  // An empty string here means the file exists with no contents; the false result at the end of
  // the test means it is gone.
  EXPECT_EQ(fixture.readFile("old-id"), "");
  EXPECT_NE(file->getCacheDataId(), "old-id");
  EXPECT_TRUE(file->getIntervals().empty());

  file->undoGiveUpOwnershipOfCacheFileSysPath(info);
  EXPECT_EQ(file->getCacheDataId(), "old-id");
  EXPECT_FALSE(fixture.readFile("old-id"));
}

// Here the data file exists beforehand, so no created path is returned and the undo has nothing to
// delete.
TEST_F(FpeCacheFileTest, HandingOverAWrittenRecordGivesItsFile) {
  auto file = record(0);
  file->writeRemoteData(ConstBuffer("abc", 3), 0, lock);
  const GiveUpOwnershipInfo info = file->giveUpOwnershipOfCacheFileSysPath(lock);
  EXPECT_FALSE(info.createdEmptyFile);
  EXPECT_EQ(info.intervals, IntervalSet(Interval::right_open(0, 3)));
  file->undoGiveUpOwnershipOfCacheFileSysPath(info);
  EXPECT_EQ(fixture.readFile("old-id"), "abc");  // the undo removes only a file it made
}

// The record claims bytes [0, 10) but nothing was ever written to disk. The refusal comes before
// the reset, so the id and all 10 bytes stay recorded.
TEST_F(FpeCacheFileTest, HandingOverDownloadedBytesWithoutTheirFileIsRefused) {
  auto file = record(10, IntervalSet(Interval::right_open(0, 10)));
  EXPECT_THROW(file->giveUpOwnershipOfCacheFileSysPath(lock), FpeCacheDataMissingException);
  EXPECT_EQ(file->getCacheDataId(), "old-id");
  EXPECT_EQ(file->getCachedSizeFromIntervals(), 10u);
}

TEST_F(FpeCacheFileTest, DataFileInTheCacheFolder) {
  auto file = record(3);
  PrefetchingCacheOnDiskSizeProvider before(fixture.cacheDir(), 10);
  EXPECT_FALSE(file->doesCacheFileExistInTarnelCacheFolder(before));
  fixture.writeFile("old-id", "abc");
  // The second look uses a provider made after the file was written, so the result does not depend
  // on whether an earlier one notices new files.
  EXPECT_TRUE(file->doesCacheFileExistInTarnelCacheFolder(
      PrefetchingCacheOnDiskSizeProvider(fixture.cacheDir(), 10)));
}

}  // namespace
}  // namespace kiv
