/*
 * Checks how the content cache creates, copies, fills, hands over and drops the data files behind
 * its records, and which requests it refuses. Each TEST_F test gets a fresh fixture with its own
 * cache, and most compare two views after a call: the record (intervals, data id, dirty flag) and
 * the files on disk. Calls that need the engine mutex are given f.lock, which already holds it, so
 * another thread gets in while the cache waits or after the test unlocks. Downloads go from a
 * request through received chunks to a completion or error report, which reaches the registered
 * callback once.
 */
#include "tarnel/fpe/cache/fpe/fpecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using test::FpeCacheFixture;
using test::intervals;

// `f` is declared before `cache` because members are initialized in that order and the reference
// binds to the cache inside the fixture.
class FpeCacheTest : public ::testing::Test {
 protected:
  // Built from the string's pointer and length, so the result is passed straight into the call
  // that uses it, while a temporary made from a literal is still alive.
  ConstBuffer bytes(const std::string& text) { return ConstBuffer(text.data(), text.size()); }

  FpeCacheFixture f;
  FpeCache& cache = *f.cache;
};

TEST_F(FpeCacheTest, ASymlinkGetsABlankRecordAndItsContentPathIsLeftAlone) {
  FSFilePtr file = f.addFile("link");
  // The last argument marks a symlink. The path does not exist and the size is 123, yet nothing
  // throws and the record has size 0; without the flag a missing path is refused.
  cache.createCacheFile(*file, "/nowhere/at/all", 123, true);
  EXPECT_EQ(cache.getSize(*file), 0u);
  EXPECT_TRUE(cache.getCacheFile(*file).getIntervals().empty());
}

TEST_F(FpeCacheTest, AContentFileIsMovedInAsTheCompleteDataFile) {
  FSFilePtr file = f.addFile("a");
  const fs::path content = f.temporaryDirectory() / "sub" / "content";
  test::writeFile(content, "hello");
  cache.createCacheFile(*file, content, 5, false);
  EXPECT_FALSE(fs::exists(content));
  const FpeCacheFile& record = cache.getCacheFile(*file);
  // Intervals are half-open: five bytes give [0, 5), the whole file, with no download needed.
  EXPECT_EQ(record.getIntervals(), intervals({{0, 5}}));
  // The value equals the clock's current time, so it is a point in time and not a length of time.
  EXPECT_EQ(record.getAge(), f.clock.now());
  EXPECT_FALSE(record.hasDirtyData());
  EXPECT_EQ(f.dataOf(*file), "hello");
  // The data file is named by the record's data id, and the move leaves nothing else in the cache
  // folder.
  EXPECT_EQ(f.cacheFolder(), std::set<std::string>{record.getCacheDataId()});
}

// The extension's content path is accepted only as a regular file strictly inside the domain's
// temporary directory, reached without a symbolic link; anything else is refused before it is
// touched (ContentPathRefusedException, a kind of NodeMissingContentPathException that the
// extension's channel reports as an error rather than as the item gone).
TEST_F(FpeCacheTest, ContentPathsOutsideTheTemporaryDirectoryOrThroughLinksAreRefused) {
  const fs::path tmp = f.temporaryDirectory();
  const fs::path outside = f.dir.path().string() + "/outside";
  test::writeFile(outside / "secret", "secret");
  test::writeFile(tmp / "real" / "file", "data");
  fs::create_directory_symlink(outside, tmp / "linkedFolder");
  fs::create_symlink(outside / "secret", tmp / "linkedFile");
  fs::create_directories(tmp / "folder");
  // A plain open of a FIFO for reading waits for a writer, so a check that opened it that way
  // would hang here instead of refusing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    fs::path path;
  };
  // Several cases defeat a comparison of text alone. The dot-dot path begins with the directory's
  // own name but leads out of it, and a directory /x/t has the sibling /x/t2, which shares its
  // leading characters without being inside.
  const std::vector<Case> refused = {
      {"outside", outside / "secret"},
      {"dot-dot escape", tmp / ".." / "outside" / "secret"},
      {"the directory itself", tmp},
      {"relative", "tmp/real/file"},
      {"through a linked folder", tmp / "linkedFolder" / "secret"},
      {"a linked file", tmp / "linkedFile"},
      {"a folder", tmp / "folder"},
      {"a fifo", tmp / "fifo"},
      {"missing", tmp / "real" / "none"},
      {"a file as folder", tmp / "real" / "file" / "x"},
      {"a prefix sibling", fs::path(tmp.string() + "2") / "file"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A node of its own for each case keeps the record check below independent of the cases before
    // it.
    FSFilePtr file = f.addFile("refused-" + c.name);
    EXPECT_THROW(cache.createCacheFile(*file, c.path, 6, false), NodeMissingContentPathException);
    EXPECT_FALSE(cache.hasCacheFile(file->getInodeId()));
  }
  // A refusal must come before any move or removal, so the outside file, the link and the cache
  // folder are all as they were.
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  EXPECT_TRUE(fs::is_symlink(tmp / "linkedFile"));
  EXPECT_TRUE(f.cacheFolder().empty());

  // Without a temporary directory from the extension nothing is accepted.
  f.domain.setTemporaryDirectory("");
  // The refusal leaves this node without a record, which lets the same node be used for the
  // accepted path below.
  FSFilePtr file = f.addFile("no-temporary-directory");
  EXPECT_THROW(cache.createCacheFile(*file, tmp / "real" / "file", 4, false),
               NodeMissingContentPathException);

  // A path spelt with "." components, or a directory given with a trailing separator, names the
  // same file.
  f.domain.setTemporaryDirectory(tmp.string() + "/");
  cache.createCacheFile(*file, tmp / "." / "real" / "file", 4, false);
  EXPECT_EQ(f.dataOf(*file), "data");
}

TEST_F(FpeCacheTest, TheCheckedContentFileIsReadWithoutFollowingALink) {
  test::writeFile(f.temporaryDirectory() / "file", "abc");
  // The path is checked here, on construction; the later calls on the object must still cope with
  // a file that changed in between.
  const FpeContentPath checked(f.domain, f.temporaryDirectory() / "file");
  // The caller owns the descriptor and closes it.
  const int fd = checked.openForReading();
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 3);
  ::close(fd);
  // Replaced by a link after the check: opening refuses it.
  fs::remove(f.temporaryDirectory() / "file");
  // The link takes the name that has already passed the check, so a later step relying on that
  // earlier result alone would follow or move it.
  fs::create_symlink("/etc/hostname", f.temporaryDirectory() / "file");
  EXPECT_THROW(checked.openForReading(), NodeMissingContentPathException);
  // A plain rename acts on the link itself and would put it in the cache folder as a data file, so
  // the type has to be looked at again here.
  EXPECT_THROW(checked.renameTo(f.cacheDir() / "x"), NodeMissingContentPathException);
  EXPECT_TRUE(fs::is_symlink(f.temporaryDirectory() / "file"));
  // symlink_status looks at the name itself. fs::exists on the path would follow a moved link and
  // report false if its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.cacheDir() / "x")));
}

TEST_F(FpeCacheTest, AContentFileOnAnotherVolumeIsNotMoved) {
  struct stat cacheStatus {};
  struct stat shmStatus {};
  // Different st_dev values mean different volumes; without a second one a rename would succeed
  // and the test would show nothing.
  if (::stat("/dev/shm", &shmStatus) != 0 || ::stat(f.cacheDir().c_str(), &cacheStatus) != 0 ||
      shmStatus.st_dev == cacheStatus.st_dev) {
    GTEST_SKIP() << "no second volume";
  }
  test::TempDir unused;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path other = fs::path("/dev/shm") / ("kiv-cache-test-" + std::to_string(::getpid()));
  fs::create_directories(other);
  test::writeFile(other / "content", "hello");
  // With the temporary directory on the other volume the path passes the containment check, so the
  // failure comes from the move itself.
  f.domain.setTemporaryDirectory(other);
  FSFilePtr file = f.addFile("a");
  try {
    cache.createCacheFile(*file, other / "content", 5, false);
    ADD_FAILURE();
  } catch (const UnableToMoveExistingFileException& e) {
    const int* error = boost::get_error_info<errinfo_errno>(e);
    ASSERT_NE(error, nullptr);
    // rename cannot cross volumes and fails with EXDEV. The exception carries that errno, so a
    // caller can tell this case from other failures.
    EXPECT_EQ(*error, EXDEV);
  }
  EXPECT_EQ(test::readFile(other / "content"), "hello");
  EXPECT_FALSE(cache.hasCacheFile(file->getInodeId()));
  // This folder lies outside the fixture's own, so it is removed by hand.
  fs::remove_all(other);
}

TEST_F(FpeCacheTest, ACopyIsADirtyCompleteRecordOfItsOwn) {
  FSFilePtr source = f.addCompleteFile("source", "0123456789");
  FSFilePtr target = f.addFile("target");
  const std::uint64_t before = cache.getPolicy().getFreeSpaceForPolicy();
  cache.copyCacheFile(*source, *target);
  const FpeCacheFile& copy = cache.getCacheFile(*target);
  // The copy is dirty although its source is clean: its contents exist locally under a new node.
  EXPECT_TRUE(copy.hasDirtyData());
  EXPECT_EQ(copy.getIntervals(), intervals({{0, 10}}));
  // Separate data ids mean separate files, so a change to one does not show in the other.
  EXPECT_NE(copy.getCacheDataId(), cache.getCacheFile(*source).getCacheDataId());
  EXPECT_EQ(f.dataOf(*target), "0123456789");
  // The copy's 10 bytes are charged to the cache's budget.
  EXPECT_EQ(cache.getPolicy().getFreeSpaceForPolicy(), before - 10);

  // Size 4 with no bytes present: an incomplete source throws, and the target is left without a
  // record.
  FSFilePtr partial = f.addEmptyFile("partial", 4);
  FSFilePtr other = f.addFile("other");
  EXPECT_THROW(cache.copyCacheFile(*partial, *other), FileNotDownloadedException);
  EXPECT_FALSE(cache.hasCacheFile(other->getInodeId()));

  // A target that has a record keeps it, and no data file is left without a record.
  const auto folderBefore = f.cacheFolder();
  // The target has a record from the first copy. An equal set of names afterwards shows that it
  // kept its data id and that no second data file stayed behind.
  cache.copyCacheFile(*source, *target);
  EXPECT_EQ(f.cacheFolder(), folderBefore);
}

TEST_F(FpeCacheTest, HandingOverACleanFileGivesItsDataFileAndResetsTheRecord) {
  FSFilePtr file = f.addCompleteFile("a", "hello");
  // This reference stays valid through the handover and its undo, because the record is changed in
  // place and not replaced.
  const FpeCacheFile& record = cache.getCacheFile(*file);
  const std::string id = record.getCacheDataId();
  const fs::path data = cache.getCacheFilePath(*file);

  const auto result = cache.giveUpOwnershipOfCacheFileSysPath(*file, f.lock);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->handedOverPath, data);
  EXPECT_EQ(test::readFile(data), "hello");
  // The new id names a different file, so bytes downloaded later do not land in the one handed
  // over.
  EXPECT_NE(record.getCacheDataId(), id);
  EXPECT_TRUE(record.getIntervals().empty());

  // The undo needs the info from the handover: the record has already lost its old id and
  // intervals and gets them back from there.
  cache.undoGiveUpOwnershipOfCacheFileSysPath(*file, result->info);
  EXPECT_EQ(record.getCacheDataId(), id);
  EXPECT_EQ(record.getIntervals(), intervals({{0, 5}}));
  EXPECT_EQ(f.dataOf(*file), "hello");
}

TEST_F(FpeCacheTest, HandingOverADirtyFileGivesACopyInTheTemporaryDirectory) {
  FSFilePtr file = f.addCompleteFile("a", "local edit", true);
  const FpeCacheFile& record = cache.getCacheFile(*file);
  const std::string id = record.getCacheDataId();

  // A dirty record keeps its data file, so the receiver gets a copy and the local edit stays in
  // the cache whatever happens to that copy.
  const auto result = cache.giveUpOwnershipOfCacheFileSysPath(*file, f.lock);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->handedOverPath.parent_path(), f.temporaryDirectory());
  EXPECT_EQ(test::readFile(result->handedOverPath), "local edit");
  EXPECT_EQ(record.getCacheDataId(), id);
  EXPECT_TRUE(record.hasDirtyData());
  EXPECT_EQ(record.getIntervals(), intervals({{0, 10}}));
  // For a dirty file the undo removes the copy; the record did not change and needs no restoring.
  cache.undoGiveUpOwnershipOfCacheFileSysPath(*file, result->info);
  EXPECT_FALSE(fs::exists(result->handedOverPath));
  EXPECT_EQ(f.dataOf(*file), "local edit");

  // Without a temporary directory there is nothing to hand over, and nothing changes.
  f.domain.setTemporaryDirectory("");
  // A missing temporary directory gives an empty result, unlike an incomplete file or a missing
  // record, which throw.
  EXPECT_FALSE(cache.giveUpOwnershipOfCacheFileSysPath(*file, f.lock));
  EXPECT_EQ(record.getCacheDataId(), id);
  EXPECT_EQ(record.getIntervals(), intervals({{0, 10}}));
}

TEST_F(FpeCacheTest, HandingOverAnIncompleteFileChangesNothing) {
  FSFilePtr file = f.addEmptyFile("a", 3);
  EXPECT_THROW(cache.giveUpOwnershipOfCacheFileSysPath(*file, f.lock), FileNotDownloadedException);
  EXPECT_THROW(cache.giveUpOwnershipOfCacheFileSysPath(*f.addFile("none"), f.lock),
               CacheFileNotFoundException);
}

// What the result callback saw at the moment it ran. recordPresent is taken then, because the
// record may be gone by the time the test looks.
struct DownloadReport {
  InodeId inodeId;
  TarnelDownloadError error;
  bool recordPresent;
};

class FpeCacheDownloadTest : public FpeCacheTest {
 protected:
  FpeCacheDownloadTest() {
    cache.setDownloadDataCallbacks(
        [this](InodeId inodeId, TarnelDownloadError error, CheckableMutexLock& lock) {
          // The callback runs with the engine mutex held, so it can query the cache directly.
          EXPECT_TRUE(lock.owns_lock());
          results.push_back({inodeId, error, cache.hasCacheFile(inodeId)});
        },
        [this](InodeId inodeId, std::uint64_t cached, std::uint64_t size) {
          progress.emplace_back(inodeId, cached, size);
        });
  }

  std::vector<DownloadReport> results;
  std::vector<std::tuple<InodeId, std::uint64_t, std::uint64_t>> progress;
};

TEST_F(FpeCacheDownloadTest, ChunksLandInTheDataFileAndEndTheTrackedDownloadOnce) {
  FSFilePtr file = f.addEmptyFile("a", 10);
  ASSERT_TRUE(cache.downloadDataAsync(*file, "Preview"));
  ASSERT_EQ(f.downloader.scheduled.size(), 1u);
  EXPECT_EQ(f.downloader.scheduled[0].reason, DownloadReason::ON_DEMAND);
  EXPECT_EQ(f.downloader.scheduled[0].processName, "Preview");

  const std::uint64_t before = cache.getPolicy().getFreeSpaceForPolicy();
  // The chunks arrive in reverse order. The write at 5 reaches byte 10 and returns 10; the one at
  // 0 falls inside that length and returns 0. Their sum is the 10 bytes taken off the policy's
  // free space below.
  EXPECT_EQ(cache.receiveRemoteData(*file, bytes("56789"), 5, f.lock), 10);
  EXPECT_EQ(cache.receiveRemoteData(*file, bytes("01234"), 0, f.lock), 0);
  EXPECT_EQ(cache.getPolicy().getFreeSpaceForPolicy(), before - 10);
  EXPECT_EQ(f.dataOf(*file), "0123456789");
  EXPECT_EQ(cache.getCacheFile(*file).getIntervals(), intervals({{0, 10}}));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1], std::make_tuple(file->getInodeId(), std::uint64_t{10}, std::uint64_t{10}));

  file->setMarkForOffline(true);
  cache.reportDownloadComplete(*file, f.lock);
  // The first report ends the tracking, so this one finds no download to end and adds no result.
  cache.reportDownloadComplete(*file, f.lock);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, TarnelDownloadError::None);
  EXPECT_TRUE(f.itemTracker.contains(file->getInodeId()));

  // Complete now: nothing is scheduled and no callback follows.
  EXPECT_FALSE(cache.downloadDataAsync(*file, "Preview"));
  cache.reportDownloadComplete(*file, f.lock);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(FpeCacheDownloadTest, ARemoteDeletionTellsTheWaitingFetchFirst) {
  FSFilePtr file = f.addEmptyFile("a", 10);
  ASSERT_TRUE(cache.downloadDataAsync(*file, ""));
  // The waiting fetch is told while the record still exists, and the record is removed after that;
  // the other order would make recordPresent false.
  EXPECT_TRUE(cache.deleteCacheFileRemotely(*file, f.lock));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, TarnelDownloadError::ReadWriteFailure);
  EXPECT_TRUE(results[0].recordPresent);
  EXPECT_FALSE(cache.hasCacheFile(file->getInodeId()));

  FSFilePtr failing = f.addEmptyFile("b", 10);
  ASSERT_TRUE(cache.downloadDataAsync(*failing, ""));
  cache.reportDownloadError(*failing, FullDownloadError{TarnelDownloadError::Offline, std::nullopt}, f.lock);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].error, TarnelDownloadError::Offline);
}

TEST_F(FpeCacheTest, IntervalsRoundTripThroughTheDatabase) {
  FSFilePtr file = f.addEmptyFile("a", 100);
  {
    TransactionsOnThread transactions(*f.database);
    // Creates the row that the later update rewrites with the received intervals.
    f.database->insert(*file, cache.getCacheFilePtr(*file));
    transactions.commit();
  }
  cache.receiveRemoteData(*file, bytes("abc"), 10, f.lock);
  cache.receiveRemoteData(*file, bytes("xyz"), 50, f.lock);
  // Fills [13, 15) right behind [10, 13), so the two join to [10, 15), while [50, 53) stays apart.
  cache.receiveRemoteData(*file, bytes("de"), 13, f.lock);
  {
    TransactionsOnThread transactions(*f.database);
    f.database->update(cache.getCacheFile(*file));
    transactions.commit();
  }
  const std::string id = cache.getCacheFile(*file).getCacheDataId();

  // As after a restart: the engine's connection closes, a new one loads the rows.
  f.database->close();
  auto reopened = std::make_unique<FpeDatabase>(
      std::make_shared<MacCounterMaintainer>(), (f.dir.path() / "data" / "tarnelfs.db").string(),
      (f.dir.path() / "logs").string(), f.clock, false, f.exitSignal, f.engineMutex);
  InodeIdToCacheFileMap loaded;
  std::vector<std::shared_ptr<FpeCacheFile>> changed;
  std::vector<std::shared_ptr<FpeCacheFile>> deleted;
  reopened->cacheFilesTable().deserialize(f.dependencies, loaded, changed, deleted, true);
  ASSERT_EQ(loaded.count(file->getInodeId()), 1u);
  const FpeCacheFile& record = *loaded.at(file->getInodeId());
  EXPECT_EQ(record.getIntervals(), intervals({{10, 15}, {50, 53}}));
  EXPECT_EQ(record.getCacheDataId(), id);
  // The size is that of the full file, not of the 8 bytes present.
  EXPECT_EQ(record.getSize(), 100u);
  EXPECT_EQ(test::readFile(record.getCacheFilePath()).value().substr(10, 5), "abcde");
}

TEST_F(FpeCacheTest, HandedOverContentsStillCountAsPresent) {
  FSFilePtr file = f.addEmptyFile("a", 10);
  f.materialize({});
  EXPECT_FALSE(cache.hasNonEmptyOnDiskContents(*file));
  // The data file is still empty, but the reported item counts as having contents. A partial
  // report, with false as last argument, is accepted here; before the first complete one it
  // throws, as the next test shows.
  cache.updateMaterializedItemsTracker({file->getInodeId()}, {}, false);
  EXPECT_TRUE(cache.hasNonEmptyOnDiskContents(*file));
  EXPECT_TRUE(cache.isMaterializedItem(file->getInodeId()));
}

TEST_F(FpeCacheTest, TheTrackerReadyCallbackRunsOnceOnTheFirstCompleteReport) {
  int calls = 0;
  cache.setOnTrackerReadyCallback([&calls] { ++calls; });
  // A partial report has no full set to build on yet, so it throws, and the callback does not run.
  EXPECT_THROW(cache.updateMaterializedItemsTracker({InodeId(7)}, {}, false),
               FpeMaterializedSetInvalidUpdateException);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cache.isSystemCacheTrackerReady());
  // The first complete report makes the tracker ready and runs the callback; the second complete
  // one and the partial one after it leave the count at 1.
  cache.updateMaterializedItemsTracker({InodeId(7)}, {}, true);
  cache.updateMaterializedItemsTracker({InodeId(8)}, {}, true);
  cache.updateMaterializedItemsTracker({InodeId(9)}, {}, false);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cache.isSystemCacheTrackerReady());
  EXPECT_EQ(cache.checkCacheReady(f.lock, std::chrono::seconds(0)), CacheReadyResult::Ready);
}

TEST_F(FpeCacheTest, WaitingForTheMaterializedSetEndsByReportExitOrTimeOut) {
  EXPECT_EQ(cache.checkCacheReady(f.lock, std::chrono::seconds(0)), CacheReadyResult::TimedOut);
  EXPECT_EQ(f.sender.count("FPE_CHECK_CACHE_READY_TIMEOUT"), 1);

  // The report arrives from another thread while the caller waits with the mutex released.
  std::thread reporter([this] {
    CheckableMutexLock lock(f.engineMutex);
    cache.updateMaterializedItemsTracker({}, {}, true);
  });
  // 60 s is an upper bound; the report ends the wait early.
  EXPECT_EQ(cache.checkCacheReady(f.lock, std::chrono::seconds(60)), CacheReadyResult::Ready);
  reporter.join();
}

TEST(FpeCacheExit, WaitingForTheMaterializedSetEndsWithTheExitSignal) {
  FpeCacheFixture f;
  std::thread firing([&f] { f.exitSignal("test", boost::none); });
  EXPECT_EQ(f.cache->checkCacheReady(f.lock, std::chrono::seconds(60)), CacheReadyResult::Exiting);
  // The wait may end on the flag before the firing thread has woken it: that wake-up still takes
  // the engine mutex, so the thread is joined without it.
  f.lock.unlock();
  firing.join();
  f.lock.lock();
  // The exit signal stays set, so a second wait ends at once without another firing.
  EXPECT_EQ(f.cache->checkCacheReady(f.lock, std::chrono::seconds(60)), CacheReadyResult::Exiting);
}

TEST(FpeTrackers, DownloadAndShieldTrackersAreSets) {
  FpeDownloadTracker downloads;
  downloads.startTracking(InodeId(3));
  // Starting twice and stopping once leaves the id untracked: the tracker keeps a set and does not
  // count starts.
  downloads.startTracking(InodeId(3));
  EXPECT_TRUE(downloads.isTracked(InodeId(3)));
  downloads.stopTracking(InodeId(3));
  EXPECT_FALSE(downloads.isTracked(InodeId(3)));

  FpeShieldDisabledDownloadsTracker shield;
  shield.add(InodeId(4));
  EXPECT_TRUE(shield.isDownloadDisabledFor(InodeId(4)));
  shield.remove(InodeId(4));
  EXPECT_FALSE(shield.isDownloadDisabledFor(InodeId(4)));
}

}  // namespace
}  // namespace kiv
