/*
 * Runs the start-up check over small trees that mix a plain folder with one marked for offline
 * use, then looks at both outcomes: which inodes the item tracker holds, and which download the
 * handler asks for once items are materialized. The checker takes the engine mutex itself, so the
 * tests reach it through a helper that lets go of the fixture's lock for the call.
 */
#include "tarnel/fpe/cache/fpe/fpecachedcontentchecker.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandlertestsupport.h"

namespace kiv::test {
namespace {

struct FpeCachedContentCheckerTest : MarkForOfflineFixture, ::testing::Test {
  // The fixture's lock holds the engine mutex, which the pass takes for itself; it is taken back
  // so that the assertions run under it again.
  void check() {
    lock.unlock();
    checker.checkAndFinalizeContentCacheState(tree->getFileTree());
    lock.lock();
  }

  // Holds references to members of the fixture base, which is built before it and destroyed after
  // it.
  FpeCachedContentChecker checker{mfo, *cache, itemTracker, engineMutex};
};

TEST_F(FpeCachedContentCheckerTest, TracksLocalContentsOutsideMarkedFoldersAndHandsMarkedFoldersOn) {
  const FSFolderPtr plain = folder(root(), "plain");
  const FSFilePtr complete = file(plain, "complete.txt");
  const FSFilePtr dataGone = file(plain, "gone.txt");
  // Made just like empty.txt, so the dirty mark set below is the one thing that can get it
  // tracked.
  const FSFilePtr dirty = emptyFile(plain, "dirty.txt", 10);
  const FSFilePtr empty = emptyFile(plain, "empty.txt", 10);
  // The record still says complete; only the data file goes, which leaves the on-disk half of the
  // condition to reject this file.
  boost::filesystem::remove(cache->getCacheFilePath(*dataGone));
  cache->markCacheFileDirty(*dirty);

  const FSFolderPtr offline = folder(root(), "offline");
  const FSFilePtr offlineComplete = file(offline, "complete.txt");
  const FSFilePtr offlineMissing = emptyFile(offline, "missing.txt", 12);
  for (const auto& node : std::vector<FSNodePtr>{offline, offlineComplete, offlineMissing}) {
    node->isFile() ? std::static_pointer_cast<MacFSFile>(node)->setMarkForOffline(true)
                   : std::static_pointer_cast<MacFSFolder>(node)->setMarkForOffline(true);
  }

  check();

  EXPECT_TRUE(itemTracker.contains(complete->getInodeId()));
  EXPECT_TRUE(itemTracker.contains(dirty->getInodeId()));
  EXPECT_FALSE(itemTracker.contains(dataGone->getInodeId()));
  EXPECT_FALSE(itemTracker.contains(empty->getInodeId()));
  // The handler, not the check, looks after the contents of a marked folder.
  EXPECT_FALSE(itemTracker.contains(offlineComplete->getInodeId()));
  EXPECT_FALSE(itemTracker.contains(offlineMissing->getInodeId()));

  materializeNow({});
  // One request is expected, because complete.txt in the same folder already has its contents.
  ASSERT_TRUE(waitWithMutexReleased([&] { return mfoIpc.downloads().size() == 1; }));
  EXPECT_EQ(mfoIpc.downloads()[0].inodeId, offlineMissing->getInodeId());
  EXPECT_EQ(mfoIpc.downloads()[0].reason, DownloadReason::MFO_INITIAL);
  EXPECT_TRUE(mfoItemTracker.contains(offlineComplete->getInodeId()));
}

TEST_F(FpeCachedContentCheckerTest, AFileWithoutACacheRecordIsLoggedAndSkipped) {
  const FSFolderPtr plain = folder(root(), "plain");
  // Added to the tree alone, so hasCacheFile is false for it.
  const FSFilePtr lost = tree->addFile(plain, "lost.txt", {});
  const FSFilePtr complete = file(plain, "complete.txt");
  const FSFolderPtr offline = folder(root(), "offline");
  // The marked folder shows that the pass still reaches its last step, the hand-over, despite the
  // lost file.
  const FSFilePtr offlineMissing = emptyFile(offline, "missing.txt", 12);
  offline->setMarkForOffline(true);
  offlineMissing->setMarkForOffline(true);

  check();

  EXPECT_EQ(logCount("has no cache record", 0, logging::Level::warning), 1);
  EXPECT_FALSE(itemTracker.contains(lost->getInodeId()));
  EXPECT_TRUE(itemTracker.contains(complete->getInodeId()));
  materializeNow({});
  ASSERT_TRUE(waitWithMutexReleased([&] { return mfoIpc.downloads().size() == 1; }));
  EXPECT_EQ(mfoIpc.downloads()[0].inodeId, offlineMissing->getInodeId());
}

}  // namespace
}  // namespace kiv::test
