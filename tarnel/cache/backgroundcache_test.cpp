/*
 * Checks the background cache, its records and the three change records built on it against a
 * temporary folder. A recording downloader collects requests and cancellations instead of
 * fetching, and a checker with an adjustable limit stands in for free disk space, so the tests
 * feed in the bytes and reports themselves. Each change record is tried in an inner scope: leaving
 * it without commit runs the undo, and the checks after the scope look at what came back.
 */
#include "tarnel/cache/backgroundcache.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "shared/logging/logcapture.h"
#include "tarnel/cache/backgroundcachecreatetx.h"
#include "tarnel/cache/backgroundcachedeletetx.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/backgroundcacheupdatetx.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// The members are built in the order of their declaration, and the cache uses three of them in its
// constructor: temp through folder(), the downloader and the checker. They have to stay declared
// above it.
struct BackgroundCacheTest : ::testing::Test {
  BackgroundCacheTest() : cache(folder(), downloader, checker) {}

  // Two levels below the temporary folder, so the cache's constructor has missing parents to
  // create.
  fs::path folder() const { return fs::path(temp.path().string()) / "Caches" / "kiv"; }
  static FSFilePtr file(std::uint64_t inode, bool package = false) {
    auto node = std::make_shared<MacFSFile>(nullptr, "f" + std::to_string(inode), InodeId(inode));
    node->setIsPackageNode(package);
    return node;
  }
  // Reads the whole data file. A file that cannot be opened gives an empty string too, so an empty
  // result does not show that the file exists.
  std::string contents(const std::string& id) const {
    std::ifstream in((folder() / id).string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir temp;
  test::RecordingDownloader downloader;
  test::FixedFreeSpaceChecker checker;
  BackgroundCache cache;
  CheckableMutex engineMutex;
  // Held for the whole test, because receiving remote data asserts that the lock passed in is
  // held.
  CheckableMutexLock lock{engineMutex};
};

TEST_F(BackgroundCacheTest, CreatingTwiceKeepsTheFirstRecord) {
  EXPECT_TRUE(fs::is_directory(folder()));
  const auto f = file(5);
  EXPECT_FALSE(cache.exists(*f));
  test::LogCapture log;
  cache.createCacheFile(*f, 10);
  const std::string id = cache.getCacheDataId(*f);
  // Compared before the second create, which logs a line of its own although its record is
  // dropped.
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Creating background cache file with inodeId to cacheDataID: " +
                                     fmt::log(*f) + " <--> " + id});
  cache.createCacheFile(*f, 20);
  EXPECT_EQ(cache.getCacheDataId(*f), id);
  // Still 10, not 20: the second create changed neither the id nor the size.
  EXPECT_EQ(cache.getCacheFilePtr(*f)->getSize(), 10u);
  EXPECT_TRUE(downloader.scheduled.empty());
  EXPECT_FALSE(fs::exists(folder() / id));
}

TEST_F(BackgroundCacheTest, DownloadsAreMarkForOfflineUpdatesOfWhatIsMissing) {
  const auto plain = file(5);
  const auto package = file(6, true);
  const auto empty = file(7);
  cache.createCacheFile(*plain, 4);
  cache.createCacheFile(*package, 4);
  cache.createCacheFile(*empty, 0);
  cache.startDownload(*plain);
  cache.startDownload(*package);
  cache.startDownload(*empty);
  // Two requests for three files: the file of size 0 has nothing missing, so its start returns
  // without scheduling.
  ASSERT_EQ(downloader.scheduled.size(), 2u);
  const auto& request = downloader.scheduled[0];
  EXPECT_EQ(request.inodeId, InodeId(5));
  EXPECT_EQ(request.size, 4u);
  EXPECT_EQ(request.itemType, ItemType::FILE);
  EXPECT_EQ(request.reason, DownloadReason::MFO_UPDATE);
  EXPECT_EQ(request.processName, "");
  EXPECT_FALSE(request.cookie);
  EXPECT_EQ(downloader.scheduled[1].itemType, ItemType::MAC_PACKAGE);

  // The error is reported before the last bytes arrive. The next start finds [0, 4) complete and
  // returns before it would reset the error, so Offline is still there at the end.
  cache.reportDownloadError(*plain, TarnelDownloadError::Offline);
  cache.receiveRemoteData(*plain, ConstBuffer("abcd", 4), 0, lock);
  cache.startDownload(*plain);  // complete: nothing more to ask for
  EXPECT_EQ(downloader.scheduled.size(), 2u);
  EXPECT_EQ(cache.getCacheFilePtr(*plain)->getDownloadError(), TarnelDownloadError::Offline);
}

TEST_F(BackgroundCacheTest, ReceivedDataAndCompletion) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  cache.receiveRemoteData(*f, ConstBuffer("ab", 2), 0, lock);
  // Only [0, 2) of the expected [0, 4) is here.
  EXPECT_FALSE(cache.isCompletelyDownloaded(*f));
  // Four bytes at offset 2 end at 6. They are accepted and counted, while the expected size stays
  // 4.
  cache.receiveRemoteData(*f, ConstBuffer("cdef", 4), 2, lock);  // beyond the expected size
  EXPECT_EQ(cache.getOnDiskContentsSize(*f), 6u);
  EXPECT_EQ(cache.getCacheFilePtr(*f)->getSize(), 4u);
  // Having the bytes is not enough: while a mark-for-offline update of the inode runs, the record
  // counts as incomplete.
  downloader.mfoUpdateInProgress.insert(InodeId(5));
  EXPECT_FALSE(cache.isCompletelyDownloaded(*f));
  downloader.mfoUpdateInProgress.clear();
  EXPECT_TRUE(cache.isCompletelyDownloaded(*f));

  // The completion also closes the data file, before its contents are read back below.
  cache.reportDownloadComplete(*f, "AbC123");
  EXPECT_EQ(cache.getChecksum(*f), "AbC123");
  EXPECT_EQ(contents(cache.getCacheDataId(*f)), "abcdef");
}

TEST_F(BackgroundCacheTest, AFullCacheStoresNothing) {
  const auto f = file(5);
  cache.createCacheFile(*f, 100);
  cache.receiveRemoteData(*f, ConstBuffer("0123456789", 10), 0, lock);
  checker.limit = 5;
  // The first write asked for its 10 bytes; forgetting that leaves just the later questions to
  // compare.
  checker.asked.clear();
  // The write would end at 16 with 10 bytes held, so it asks to grow by 6, which is over the limit
  // of 5.
  EXPECT_THROW(cache.receiveRemoteData(*f, ConstBuffer("abcdef", 6), 10, lock), CacheOutOfSpaceException);
  EXPECT_EQ(checker.asked, std::vector<std::uint64_t>{6});
  // Offset 4 plus 6 bytes ends at 10, where the held data ends, so the cache does not grow and the
  // write passes despite the limit.
  cache.receiveRemoteData(*f, ConstBuffer("abcdef", 6), 4, lock);  // inside the extent: never asked
  EXPECT_EQ(checker.asked.size(), 1u);
  EXPECT_EQ(cache.getOnDiskContentsSize(*f), 10u);
}

TEST_F(BackgroundCacheTest, ChecksumsMatchIgnoringCase) {
  // An empty checksum matches just another empty one, and a shared prefix such as abc and abcd is
  // no match.
  const struct {
    const char* stored;
    const char* given;
    bool matches;
  } cases[] = {
      {"abc", "ABC", true}, {"", "", true},        {"", "a", false},
      {"abc", "", false},   {"abc", "abd", false}, {"abc", "abcd", false},
  };
  const auto f = file(5);
  for (const auto& c : cases) {
    cache.createCacheFile(*f, 1);
    cache.reportDownloadComplete(*f, c.stored);
    EXPECT_EQ(cache.matchesChecksum(*f, c.given), c.matches) << c.stored << " / " << c.given;
    // Without the delete, the next createCacheFile would keep this record instead of starting with
    // a fresh one.
    cache.deleteCacheFile(*f);
  }
}

TEST_F(BackgroundCacheTest, DeletingClearsTheDataAndCancelsMarkForOfflineDownloads) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  cache.receiveRemoteData(*f, ConstBuffer("ab", 2), 0, lock);
  const std::string id = cache.getCacheDataId(*f);
  cache.deleteCacheFile(*f);
  EXPECT_FALSE(cache.exists(*f));
  EXPECT_FALSE(fs::exists(folder() / id));
  ASSERT_EQ(downloader.cancelled.size(), 1u);
  // The true is the flag that deleteCacheFile passes on to the downloader when cancelling.
  EXPECT_EQ(downloader.cancelled[0], std::make_pair(InodeId(5), true));

  // A second delete fails at the lookup, which reports the inode id as a plain number and is not
  // wrapped in the failed-operation exception.
  try {
    cache.deleteCacheFile(*f);
    FAIL();
  } catch (const BackgroundCacheFileNotFoundException& e) {
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 5u);
  }
}

TEST_F(BackgroundCacheTest, AFailedDeleteKeepsTheRecordAndItsDownload) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  const std::string id = cache.getCacheDataId(*f);
  // A directory with a file inside takes the place of the data file, so clearing the record
  // throws.
  fs::create_directory(folder() / id);  // a data file that cannot be removed
  std::ofstream((folder() / id / "x").string()) << "x";
  test::LogCapture log;
  EXPECT_THROW(cache.deleteCacheFile(*f), CacheFileOperationFailedException);
  const auto warnings = log.matching("Unable to delete background cache file with inodeId ");
  ASSERT_EQ(warnings.size(), 1u);
  // Finding the text at position 0 means the warning starts with it; the rest is the exception's
  // diagnostic text, which is left unchecked.
  EXPECT_EQ(warnings[0].rfind(
                "Unable to delete background cache file with inodeId " + fmt::log(*f) + ". Failed with ", 0),
            0u)
      << warnings[0];
  EXPECT_TRUE(cache.exists(*f));
  // The cancellation comes after the clearing and erasing, so the failed delete did not reach it.
  EXPECT_TRUE(downloader.cancelled.empty());
}

TEST_F(BackgroundCacheTest, RecordsCanBeTakenOutAndPutBack) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  cache.receiveRemoteData(*f, ConstBuffer("ab", 2), 0, lock);
  const auto record = cache.removeCacheFileRecord(*f);
  EXPECT_FALSE(cache.exists(*f));
  EXPECT_TRUE(fs::exists(record->getCacheFilePath()));  // its data file stays
  cache.addCacheFileRecord(*f, record, true);
  // The same object is back, and its download was requested because [2, 4) is still missing.
  EXPECT_EQ(cache.getCacheFilePtr(*f), record);
  EXPECT_EQ(downloader.scheduled.size(), 1u);
  cache.removeCacheFileContents(*f);
  EXPECT_EQ(cache.getOnDiskContentsSize(*f), 0u);
  EXPECT_FALSE(fs::exists(record->getCacheFilePath()));
}

TEST_F(BackgroundCacheTest, CreateTx) {
  const auto f = file(5);
  {
    BackgroundCacheCreateTx tx(cache);
    EXPECT_TRUE(tx.createCacheFile(f, 4));
    // The refused second call leaves the first creation in place, to be undone at the end of the
    // scope.
    EXPECT_THROW(tx.createCacheFile(f, 4), BackgroundCacheTxAlreadySetException);
    EXPECT_TRUE(cache.exists(*f));
  }
  EXPECT_FALSE(cache.exists(*f));  // rolled back

  cache.createCacheFile(*f, 4);
  {
    BackgroundCacheCreateTx tx(cache);
    // A false result records no file, so this change record may still be used, and the delete
    // below does not upset it.
    EXPECT_FALSE(tx.createCacheFile(f, 4));
    cache.deleteCacheFile(*f);
    EXPECT_TRUE(tx.createCacheFile(f, 8));  // usable again after a false
    tx.commit();
  }
  // Size 8 shows that the committed record is the second one, not the earlier record of size 4.
  EXPECT_EQ(cache.getCacheFilePtr(*f)->getSize(), 8u);
}

TEST_F(BackgroundCacheTest, DeleteTxRollbackDownloadsFromTheStart) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  cache.receiveRemoteData(*f, ConstBuffer("ab", 2), 0, lock);
  const auto record = cache.getCacheFilePtr(*f);
  {
    BackgroundCacheDeleteTx tx(cache);
    EXPECT_TRUE(tx.deleteCacheFile(f));
    EXPECT_THROW(tx.deleteCacheFile(f), BackgroundCacheTxAlreadySetException);
    EXPECT_FALSE(cache.exists(*f));
  }
  // The undo puts back the same object, but the delete had cleared its 2 bytes, so it holds
  // nothing and one new download is requested.
  EXPECT_EQ(cache.getCacheFilePtr(*f), record);
  EXPECT_EQ(record->getCachedSizeFromIntervals(), 0u);
  ASSERT_EQ(downloader.scheduled.size(), 1u);
  EXPECT_EQ(downloader.scheduled[0].reason, DownloadReason::MFO_UPDATE);

  {
    BackgroundCacheDeleteTx tx(cache);
    EXPECT_TRUE(tx.deleteCacheFile(f));
    tx.commit();
  }
  EXPECT_FALSE(cache.exists(*f));
  BackgroundCacheDeleteTx unused(cache);
  EXPECT_FALSE(unused.deleteCacheFile(f));
}

TEST_F(BackgroundCacheTest, UpdateTxRollbackRestoresTheOldRecordWithoutADownload) {
  const auto f = file(5);
  cache.createCacheFile(*f, 4);
  cache.receiveRemoteData(*f, ConstBuffer("ab", 2), 0, lock);
  const auto old = cache.getCacheFilePtr(*f);
  std::string newId;
  {
    BackgroundCacheUpdateTx tx(cache);
    EXPECT_TRUE(tx.updateCacheFile(f, 9));
    EXPECT_THROW(tx.updateCacheFile(f, 9), BackgroundCacheTxAlreadySetException);
    newId = cache.getCacheDataId(*f);
    EXPECT_NE(newId, old->getCacheDataId());
    EXPECT_EQ(cache.getCacheFilePtr(*f)->getSize(), 9u);
  }
  EXPECT_EQ(cache.getCacheFilePtr(*f), old);
  // The old record comes back without its bytes and, unlike after an undone delete, without a new
  // request.
  EXPECT_TRUE(old->getIntervals().empty());
  EXPECT_TRUE(downloader.scheduled.empty());

  {
    BackgroundCacheUpdateTx tx(cache);
    EXPECT_TRUE(tx.updateCacheFile(f, 9));
    tx.commit();
  }
  EXPECT_NE(cache.getCacheFilePtr(*f), old);
  EXPECT_EQ(cache.getCacheFilePtr(*f)->getSize(), 9u);
  BackgroundCacheUpdateTx none(cache);
  EXPECT_FALSE(none.updateCacheFile(file(6), 1));
}

TEST(BackgroundCacheFileOnStartup, ClearingARecordOfTheLastRunRemovesItsFile) {
  test::TempDir temp;
  test::RecordingDownloader downloader;
  test::FixedFreeSpaceChecker checker;
  const fs::path dir(temp.path().string());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // record below refers to it by its id.
  std::ofstream((dir / "left-over").string()) << "stale";
  BackgroundCacheFile leftOver(dir, downloader, InodeId(5), 0, "left-over", checker);
  // The record has received no bytes in this run, yet clearing removes the file, because the
  // removal does not depend on the intervals.
  leftOver.clearData();
  EXPECT_FALSE(fs::exists(dir / "left-over"));
  // Clearing again, with the file already gone, must not throw.
  EXPECT_NO_THROW(leftOver.clearData());
}

}  // namespace
}  // namespace kiv
