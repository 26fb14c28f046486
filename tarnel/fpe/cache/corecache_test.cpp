/*
 * Checks the record store's rules on a real cache, and in the directory test on a bare CoreCache.
 * Most tests let a fixture add a file node together with its record and data file, run one
 * operation, and then look at both the record and the disk, since an operation can get one right
 * and the other wrong. The fixture also supplies the engine lock, a test clock and a downloader
 * that notes its cancellations. The last tests cover the free space forwarder and the closure that
 * judges whether a file is synced.
 */
#include "tarnel/fpe/cache/corecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/fpe/cache/basecache.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"

namespace kiv {
namespace {

using test::FpeCacheFixture;
using test::intervals;

class CoreCacheTest : public ::testing::Test {
 protected:
  // Must stay ahead of `cache`: members are initialized in order, and the reference is bound by
  // dereferencing f.cache.
  FpeCacheFixture f;
  FpeCache& cache = *f.cache;
};

TEST(CoreCacheDirectory, IsCreatedOwnerOnlyWithItsParents) {
  test::FpeCachePolicyFixture f;
  // Two levels below the fixture's directory, so the missing parent "a" has to be created along
  // with "b".
  const boost::filesystem::path deep = f.cacheDir() / "a" / "b";
  auto dependencies =
      std::make_shared<CacheFileDependencies>(deep, f.downloader, f.forwarder, f.exitSignal, f.clock);
  // The constructor takes the map by non-const reference, so even an empty one needs a named
  // variable.
  InodeIdToCacheFileMap none;
  CoreCache cache(dependencies, none);
  struct stat status {};
  ASSERT_EQ(::stat(deep.c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: a directory's
  // 040700 compares as 0700, while a stray sticky bit would fail.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(cache.getCacheDir(), deep);
  // The core alone knows no materialized set to wait for.
  EXPECT_EQ(cache.checkCacheReady(f.lock, std::chrono::seconds(0)), CacheReadyResult::Ready);
}

TEST(CoreCacheLoad, TakesOverTheLoadedRecords) {
  test::FpeCachePolicyFixture g;
  // Has to come before build(), which moves the records out of g.records. The 4 is the cached
  // extent, read back below as the interval [0, 4).
  FSFilePtr file = g.addCachedFile("a", 10, 4, 100);
  FpeCache& built = g.build();
  EXPECT_TRUE(g.records.empty());
  EXPECT_EQ(built.getCacheFile(*file).getIntervals(), intervals({{0, 4}}));
  // Added to the tree only, so the node has an inode but no record.
  FSFilePtr none = g.tree->addFile(g.tree->getFileTree().getRootFolder(), "none", {});
  // Caught by hand instead of with EXPECT_THROW, because the inode id attached to the exception is
  // checked too.
  try {
    built.getSize(*none);
    FAIL();
  } catch (const CacheFileNotFoundException& e) {
    const std::uint64_t* inode = boost::get_error_info<exceptionInodeIdObject>(e);
    // get_error_info answers null when nothing was attached, so the test has to stop here before
    // the dereference.
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(*inode, none->getInodeId().get());
  }
}

TEST_F(CoreCacheTest, CreatingAnExistingRecordKeepsIt) {
  FSFilePtr file = f.addCompleteFile("a", "hello");
  const std::string id = cache.getCacheFile(*file).getCacheDataId();
  // The qualified name picks the core's own function even if a derived cache declares one of the
  // same name. Size 99 differs from the 5 cached bytes, and a fresh record would have no
  // intervals, so a replaced record would show.
  cache.CoreCache::createCacheFile(*file, 99);
  EXPECT_EQ(cache.getCacheFile(*file).getCacheDataId(), id);
  EXPECT_EQ(cache.getCacheFile(*file).getIntervals(), intervals({{0, 5}}));
}

// The remote checks, by operation and dirty flag: only a clean record may be edited or deleted
// from the cloud; moves and conflict copies pass either way.
TEST_F(CoreCacheTest, DirtyRecordsRefuseRemoteEditAndDelete) {
  struct Case {
    const char* name;
    std::function<void(FpeCache&, MacFSFile&)> check;
    bool refusedWhenDirty;
  };
  const std::vector<Case> cases = {
      {"edit", [](FpeCache& c, MacFSFile& file) { c.verifyEditItemRemotely(file, true); }, true},
      {"delete", [](FpeCache& c, MacFSFile& file) { c.verifyCanDeleteRemotely(file); }, true},
      {"move", [](FpeCache& c, MacFSFile& file) { c.verifyMoveItemRemotely(file); }, false},
      {"conflict copy", [](FpeCache& c, MacFSFile& file) { c.verifyCreateConflictCopyRemotely(file); },
       false},
      {"replace remotely",
       [](FpeCache& c, MacFSFile& file) { c.replaceCacheFileRemotely(file, c.getCacheFilePath(file), 5); },
       true},
  };
  // Each case gets its own pair of files, named after it, because the replacing case changes the
  // record it runs on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FSFilePtr clean = f.addCompleteFile(std::string("clean-") + c.name, "hello");
    FSFilePtr dirty = f.addCompleteFile(std::string("dirty-") + c.name, "hello", true);
    EXPECT_NO_THROW(c.check(cache, *clean));
    if (c.refusedWhenDirty) {
      EXPECT_THROW(c.check(cache, *dirty), CacheFileHasDirtyDataException);
    } else {
      EXPECT_NO_THROW(c.check(cache, *dirty));
    }
  }

  // The table ran mostly bare checks; here the delete and the edit themselves are refused, and the
  // record, its bytes and its dirty flag must all survive.
  FSFilePtr dirty = f.addCompleteFile("dirty", "hello", true);
  EXPECT_THROW(cache.deleteCacheFileRemotely(*dirty, f.lock), CacheFileHasDirtyDataException);
  EXPECT_THROW(cache.editCacheFileRemotely(*dirty, 3, true), CacheFileHasDirtyDataException);
  EXPECT_TRUE(cache.hasCacheFile(dirty->getInodeId()));
  EXPECT_EQ(f.dataOf(*dirty), "hello");
  EXPECT_TRUE(cache.hasDirtyData(*dirty));
}

TEST_F(CoreCacheTest, RemoteEditDropsCleanDataAndTakesTheNewSize) {
  FSFilePtr file = f.addCompleteFile("a", "hello");
  // Read before the edit, so that the old data file can still be looked for afterwards.
  const boost::filesystem::path data = cache.getCacheFilePath(*file);
  // The result is the cached size dropped, 5 for "hello", not the new size of 42.
  EXPECT_EQ(cache.editCacheFileRemotely(*file, 42, false), 5u);
  EXPECT_FALSE(boost::filesystem::exists(data));
  EXPECT_EQ(cache.getSize(*file), 42u);
  EXPECT_EQ(cache.getSizeAtLastConsistentState(*file), 42u);
  EXPECT_TRUE(cache.getCacheFile(*file).getIntervals().empty());
}

TEST_F(CoreCacheTest, DeleteReleasesTheBytesAndCancelsTheWholeDownload) {
  FSFilePtr file = f.addCompleteFile("a", "abc");
  const boost::filesystem::path data = cache.getCacheFilePath(*file);
  const std::uint64_t before = cache.getPolicy().getFreeSpaceForPolicy();
  EXPECT_TRUE(cache.deleteCacheFileLocally(*file));
  // Deleting credits the policy with the 3 bytes of "abc".
  EXPECT_EQ(cache.getPolicy().getFreeSpaceForPolicy(), before + 3);
  EXPECT_FALSE(cache.hasCacheFile(file->getInodeId()));
  EXPECT_FALSE(boost::filesystem::exists(data));
  ASSERT_FALSE(f.downloader.cancelled.empty());
  // The false is cancelMFODownloadsOnly: the request goes as a whole, whatever reasons it holds.
  EXPECT_EQ(f.downloader.cancelled.back(), std::make_pair(file->getInodeId(), false));
}

TEST_F(CoreCacheTest, MoveDataHandsTheSameDataFileToTheTarget) {
  FSFilePtr partial = f.addEmptyFile("partial", 10);
  FSFilePtr target = f.addFile("target");
  // None of the 10 bytes is cached, so the move is refused, and the target must not have gained a
  // record by then.
  EXPECT_THROW(cache.moveData(*partial, *target), FileNotDownloadedException);
  EXPECT_TRUE(cache.hasCacheFile(partial->getInodeId()));
  EXPECT_FALSE(cache.hasCacheFile(target->getInodeId()));

  FSFilePtr source = f.addCompleteFile("source", "hello");
  // Taken before the move, after which the source has no record to ask.
  const std::string id = cache.getCacheFile(*source).getCacheDataId();
  cache.moveData(*source, *target);
  EXPECT_FALSE(cache.hasCacheFile(source->getInodeId()));
  const FpeCacheFile& moved = cache.getCacheFile(*target);
  EXPECT_EQ(moved.getInodeId(), target->getInodeId());
  EXPECT_TRUE(moved.hasDirtyData());
  EXPECT_EQ(moved.getCacheDataId(), id);
  EXPECT_EQ(f.dataOf(*target), "hello");
}

// For size 0 the complete range [0, 0) holds no byte, so a record can be complete with an empty
// interval set. The id comes from the last component of the path.
TEST_F(CoreCacheTest, ReplacingWithAnEmptyFileGivesACompleteRecordWithoutIntervals) {
  FSFilePtr file = f.addEmptyFile("a", 7);
  const auto record = cache.replaceCacheFile(*file, f.cacheDir() / "new-id", 0);
  EXPECT_EQ(record->getCacheDataId(), "new-id");
  EXPECT_TRUE(record->getIntervals().empty());
  EXPECT_TRUE(cache.isCompletelyDownloaded(*file));
  EXPECT_EQ(record->getAge(), f.clock.now());
}

TEST(CacheFreeSpaceCheckerForwarderTest, AllowsEverythingUntilItFollowsTheChecker) {
  CacheFreeSpaceCheckerForwarder forwarder;
  EXPECT_TRUE(forwarder.canWriteToCache(UINT64_MAX));
  test::FixedFreeSpaceChecker checker;
  checker.limit = 10;
  forwarder.init(checker);
  // The limit is inclusive: with 10, a write of 10 passes and one of 11 does not.
  EXPECT_TRUE(forwarder.canWriteToCache(10));
  EXPECT_FALSE(forwarder.canWriteToCache(11));
}

TEST_F(CoreCacheTest, ASyncedFileIsJudgedByItsCurrentPath) {
  FSFilePtr file = f.addCompleteFile("report.txt", "x");
  // Made once, before the move, so the second answer can differ only if the closure reads the
  // node's state at each call.
  const std::function<bool()> isSynced = cache.getIsSyncedFile(*file);
  EXPECT_TRUE(isSynced());
  FSFolderPtr temporary = f.tree->addFolder(f.tree->getFileTree().getRootFolder(), ".TemporaryItems", {});
  // The name stays "report.txt"; only the parent folder changes the verdict.
  f.tree->rename(file, temporary, "report.txt");
  EXPECT_FALSE(isSynced());
}

}  // namespace
}  // namespace kiv
