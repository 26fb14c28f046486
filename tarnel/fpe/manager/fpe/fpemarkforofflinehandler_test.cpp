/*
 * Drives the handler over the fixture's cache, database and tree, and judges it by the requests
 * and marks the IPC sender recorded, the marks on the nodes, the sync anchors and the log. The
 * test thread holds the engine mutex from the start, so several calls can be made before the
 * handler's thread gets to act on them; it gets its turn while a test waits with the mutex
 * released. Whether materializeNow comes before or after the marking matters: a marking run
 * decides no file until the materialized set is known.
 */
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "download_error_reason_enums.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandlertestsupport.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/runtime/transaction.h"

namespace kiv::test {
namespace {

// `mfo` is the handler under test; `handler` is the fixture's data modification handler, which
// store() uses to create the rows.
struct FpeMarkForOfflineHandlerTest : MarkForOfflineFixture, ::testing::Test {
  // Nodes made with the fixture's helpers, with their rows.
  void store(const std::vector<FSNodePtr>& nodes) {
    TransactionsOnThread transactions(*database);
    for (const FSNodePtr& node : nodes) {
      handler.handleNodeAdded(node, false, boost::none);
    }
    transactions.commit();
  }

  // Sorted so that the order of sending does not matter. Duplicates are kept, so a node announced
  // twice fails a comparison with a list that names it once.
  std::vector<InodeId> markedInodes(bool state) const {
    std::vector<InodeId> inodes;
    for (const auto& mark : mfoIpc.marks()) {
      if (mark.state == state) {
        inodes.push_back(mark.inodeId);
      }
    }
    std::sort(inodes.begin(), inodes.end());
    return inodes;
  }

  // Returns the first request for the inode and does not notice a second one; tests that care
  // check the number of downloads as well.
  std::optional<MfoRecordingIpcSender::Download> downloadOf(InodeId inodeId) const {
    for (const auto& download : mfoIpc.downloads()) {
      if (download.inodeId == inodeId) {
        return download;
      }
    }
    return std::nullopt;
  }
};

std::vector<InodeId> sorted(std::vector<InodeId> inodes) {
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

// Puts each outcome for a file into one tree. Of the nine nodes stored, seven are announced:
// plan.gdoc is not marked at all, and .DS_Store is marked without an announcement.
TEST_F(FpeMarkForOfflineHandlerTest, MarkingAFolderQueuesItsInitialDownloadsOnceTheMaterializedSetIsKnown) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr missing = emptyFile(docs, "missing.txt", 10);
  const FSFilePtr held = emptyFile(docs, "held.txt", 5);     // the system holds it
  const FSFilePtr remote = file(docs, "remote.txt");         // complete, changed in the cloud
  const FSFilePtr local = file(docs, "local.txt");           // complete, changed here
  const FSFilePtr online = emptyFile(docs, "plan.gdoc", 7);  // no local contents to keep
  const FSFolderPtr sub = folder(docs, "sub");
  const FSFilePtr package = emptyFile(sub, "bundle.pages", 20);
  const FSFilePtr unsyncable = file(docs, ".DS_Store");  // marked, but not the sync's business
  // With this flag false, a complete file is neither downloaded nor tracked. remote.txt keeps the
  // value the fixture gave it, which has to be true for the tracker check at the end.
  local->setIsLastContentChangeRemote(false);
  unsyncable->setIsLastContentChangeRemote(false);
  package->setIsPackageNode(true);
  store({docs, missing, held, remote, local, online, sub, package, unsyncable});

  mfo.markForOffline(*docs, true);

  EXPECT_EQ(markedInodes(true),
            sorted({docs->getInodeId(), missing->getInodeId(), held->getInodeId(), remote->getInodeId(),
                    local->getInodeId(), sub->getInodeId(), package->getInodeId()}));
  EXPECT_TRUE(missing->getMarkForOffline());
  EXPECT_TRUE(unsyncable->getMarkForOffline());
  EXPECT_FALSE(online->getMarkForOffline());
  // These are docs and sub, so the recursion has saved the subfolder's row as well.
  EXPECT_EQ(database->getNumMFOedFolders(), 2);
  // The marking run waits for the system's materialized set before deciding any file.
  EXPECT_TRUE(mfoIpc.downloads().empty());

  materializeNow({held->getInodeId()});
  // Two requests remain, for missing.txt and bundle.pages: held.txt is with the system,
  // remote.txt, local.txt and .DS_Store are complete, and plan.gdoc is unmarked.
  ASSERT_TRUE(waitWithMutexReleased([&] { return mfoIpc.downloads().size() == 2; }));

  const auto first = downloadOf(missing->getInodeId());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 10);
  EXPECT_EQ(first->itemType, ItemType::FILE);
  EXPECT_EQ(first->reason, DownloadReason::MFO_INITIAL);
  const auto second = downloadOf(package->getInodeId());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 20);
  EXPECT_EQ(second->itemType, ItemType::MAC_PACKAGE);
  EXPECT_TRUE(mfoItemTracker.contains(remote->getInodeId()));
  EXPECT_FALSE(mfoItemTracker.contains(local->getInodeId()));
  EXPECT_FALSE(mfoItemTracker.contains(held->getInodeId()));
}

TEST_F(FpeMarkForOfflineHandlerTest, FilesMetBeforeTheMaterializedSetAreDeferredAndRescannedOnceItIsKnown) {
  // The rescan hangs on this callback: without it, materializeNow would make the tracker ready but
  // nobody would look at the deferred file again.
  cache->setOnTrackerReadyCallback([this] { mfo.recheckMarkedForOfflineAfterTrackerReady(); });
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr missing = emptyFile(docs, "missing.txt", 10);
  // The marks are set on the nodes directly, so nothing is queued by a marking and the download
  // can only come from the rescan.
  docs->setMarkForOffline(true);
  missing->setMarkForOffline(true);

  // The materialized set is not known yet, so this call sets deferred_ and returns without a
  // request. That branch also needs util::hasContentPolicySupport() to be true.
  mfo.startMFODownloadForFileIfRequired(missing->getInodeId(), DownloadReason::MFO_INITIAL, lock);
  EXPECT_EQ(logCount("deferring to recheck"), 1);

  materializeNow({});
  ASSERT_TRUE(waitWithMutexReleased([&] { return mfoIpc.downloads().size() == 1; }));
  EXPECT_EQ(mfoIpc.downloads()[0].inodeId, missing->getInodeId());
  // One node, although two are marked: "singleFileMFOEnabled" is not set, so the scan returns docs
  // alone, and missing.txt is found when docs is expanded.
  EXPECT_EQ(logCount("Found 1 MFO nodes to reprocess after tracker ready"), 1);

  // Nothing deferred since: a further ready report queues nothing.
  mfo.recheckMarkedForOfflineAfterTrackerReady();
  EXPECT_EQ(logCount("MFO nodes to reprocess"), 1);
}

TEST_F(FpeMarkForOfflineHandlerTest, UnmarkingCancelsTheDownloadsOfChildFilesNotMarkedAgain) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr kept = emptyFile(docs, "kept.txt", 10);
  const FSFilePtr dropped = emptyFile(docs, "dropped.txt", 10);
  store({docs, kept, dropped});
  // Known before the marking, so that both downloads are requested and there is something to
  // cancel.
  materializeNow({});
  mfo.markForOffline(*docs, true);
  ASSERT_TRUE(waitWithMutexReleased([&] { return mfoIpc.downloads().size() == 2; }));
  const std::int64_t droppedRequest = downloadOf(dropped->getInodeId())->requestId;
  // Gives dropped.txt a background cache file and its row, so that the test can see the
  // cancellation remove both.
  backgroundCache.createCacheFile(*dropped, 10);
  database->insertBackgroundCacheFile(dropped->getInodeId(), backgroundCache.getCacheDataId(*dropped));

  // Both calls run under the mutex, so the handler's thread finds the final state: docs and
  // dropped.txt unmarked, kept.txt marked again by itself.
  mfo.markForOffline(*docs, false);
  mfo.markForOffline(*kept, true);
  ASSERT_TRUE(waitWithMutexReleased([&] { return !mfoIpc.cancelled().empty(); }));

  // One cancellation only, for the request id saved before the unmarking; the second value is the
  // mfoOnly argument.
  EXPECT_EQ(mfoIpc.cancelled(), (std::vector<std::pair<std::int64_t, bool>>{{droppedRequest, true}}));
  EXPECT_FALSE(backgroundCache.exists(*dropped));
  EXPECT_TRUE(database->backgroundCacheFilesTable().getBackgroundCacheFiles().empty());
  EXPECT_FALSE(docs->getMarkForOffline());
  EXPECT_TRUE(kept->getMarkForOffline());
  EXPECT_FALSE(dropped->getMarkForOffline());
}

TEST_F(FpeMarkForOfflineHandlerTest, UnmarkingBeforeTheMarkingRunTakesTheNodesOutOfItsQueue) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr missing = emptyFile(docs, "missing.txt", 10);
  store({docs, missing});
  mfo.markForOffline(*docs, true);
  // The mutex is not released between the two calls, and the materialized set is still unknown, so
  // no file of the first marking can have been decided yet.
  mfo.markForOffline(*docs, false);

  materializeNow({});
  // The double space belongs to the logged text and has to stay for the match.
  ASSERT_TRUE(waitWithMutexReleased([&] { return logCount("Processing  2 folders") == 1; }));
  EXPECT_EQ(logCount("Processing 0 nodes (cache status: 0)"), 1);
  EXPECT_TRUE(mfoIpc.downloads().empty());
}

TEST_F(FpeMarkForOfflineHandlerTest, AnUncommittedMarkingPutsTheOldMarksBackAndTellsNobody) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr inside = emptyFile(docs, "inside.txt", 10);
  inside->setMarkForOffline(true);
  store({docs, inside});
  {
    // This scope ends without a commit, which has to undo the marking.
    TransactionsOnThread transactions(*database);
    TransactionsOnThread::add<MarkForOfflineFolderTx>(mfo).markForOffline(*docs, true);
    // The nodes change at once, ahead of any commit, which is why the old marks have to be
    // recorded for the way back.
    EXPECT_TRUE(docs->getMarkForOffline());
  }
  EXPECT_FALSE(docs->getMarkForOffline());
  // Marked before the transaction began: putting back means restoring each old value, not clearing
  // all marks.
  EXPECT_TRUE(inside->getMarkForOffline());
  EXPECT_EQ(database->getNumMFOedFolders(), 0);
  EXPECT_TRUE(mfoIpc.marks().empty());
}

TEST_F(FpeMarkForOfflineHandlerTest, ANodeCreatedUnderAMarkedFolderIsMarkedAndAnnounced) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFolderPtr plain = folder(root(), "plain");
  store({docs, plain});
  mfo.markForOffline(*docs, true);
  // Marking docs has already sent marks; this offset leaves them out of the checks below.
  const std::size_t before = mfoIpc.marks().size();

  const FSFolderPtr sub = folder(docs, "sub");
  const FSFilePtr subFile = emptyFile(sub, "a.txt", 3);
  const FSFilePtr elsewhere = emptyFile(plain, "b.txt", 3);
  store({sub, subFile, elsewhere});
  {
    TransactionsOnThread transactions(*database);
    auto& record = TransactionsOnThread::add<MarkForOfflineNodeTx>(mfo);
    // Only sub is reported as created, yet a.txt inside it has to be marked too. b.txt lies under
    // an unmarked folder and must stay as it is.
    record.handleCreation(*sub);
    record.handleCreation(*elsewhere);
    transactions.commit();
  }

  EXPECT_TRUE(sub->getMarkForOffline());
  EXPECT_TRUE(subFile->getMarkForOffline());
  EXPECT_FALSE(elsewhere->getMarkForOffline());
  const auto marks = mfoIpc.marks();
  // Two new marks, the folder before its file as markForOfflineImpl visits them; b.txt adds none.
  ASSERT_EQ(marks.size(), before + 2);
  EXPECT_EQ(marks[before].inodeId, sub->getInodeId());
  EXPECT_EQ(marks[before + 1].inodeId, subFile->getInodeId());
}

TEST_F(FpeMarkForOfflineHandlerTest, SwitchingTheFeatureOffUnmarksTheTreeAndAnnouncesEveryNode) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr inside = emptyFile(docs, "inside.txt", 10);
  store({docs, inside});
  // Needed because an unset preference reads as false, and the switch-off below would then return
  // without doing anything.
  database->setPreference("mfoEnabled", true);
  mfo.markForOffline(*docs, true);
  // The anchors are read after the marking, so that its own announcements do not count in the
  // differences below.
  const std::uint64_t anchorBefore = workingSet.getCurrentWorkingSetSyncAnchor();
  const std::uint64_t folderAnchor = docs->getSyncAnchor();
  const std::uint64_t fileAnchor = inside->getSyncAnchor();

  {
    TransactionsOnThread transactions(*database);
    mfo.enableMarkForOffline(false);
    transactions.commit();
  }

  EXPECT_FALSE(database->getPreference("mfoEnabled", true));
  EXPECT_FALSE(docs->getMarkForOffline());
  EXPECT_FALSE(inside->getMarkForOffline());
  EXPECT_EQ(database->getNumMFOedFolders(), 0);
  const auto unmarked = markedInodes(false);
  // Counts just these two nodes, so marks sent for others, such as the root, do not disturb the
  // check.
  EXPECT_TRUE(std::count(unmarked.begin(), unmarked.end(), docs->getInodeId()) == 1);
  EXPECT_TRUE(std::count(unmarked.begin(), unmarked.end(), inside->getInodeId()) == 1);
  // Every node (root, docs, file) is announced again; only folders get a new sync anchor.
  EXPECT_EQ(workingSet.getCurrentWorkingSetSyncAnchor() - anchorBefore, 3u);
  EXPECT_GT(docs->getSyncAnchor(), folderAnchor);
  EXPECT_EQ(inside->getSyncAnchor(), fileAnchor);

  // The preference is false by now, so a second switch-off has to return early; an unchanged
  // anchor shows that nothing was announced again.
  const std::uint64_t anchorAfter = workingSet.getCurrentWorkingSetSyncAnchor();
  {
    TransactionsOnThread transactions(*database);
    mfo.enableMarkForOffline(false);
    transactions.commit();
  }
  EXPECT_EQ(workingSet.getCurrentWorkingSetSyncAnchor(), anchorAfter);
}

TEST_F(FpeMarkForOfflineHandlerTest, ReturningOnlineAsksForTheRetriesEvenWithNothingMarked) {
  materializeNow({});
  mfo.recheckMarkedForOfflineAfterReturningOnline();
  using R = DownloadErrorReason;
  // Compares the whole list: exactly one retry request, with the four reasons in this order.
  EXPECT_EQ(
      mfoIpc.retries(),
      (std::vector<std::vector<R::type>>{{R::CONNECTION_ERROR, R::TIMEOUT, R::UNEXPECTED_SIZE, R::OFFLINE}}));
}

TEST_F(FpeMarkForOfflineHandlerTest, TheStatisticsThreadStartsOnceAndSendsTheThreeCounts) {
  const FSFolderPtr docs = folder(root(), "docs");
  const FSFilePtr inside = file(docs, "inside.txt", std::string(2048, 'x'));
  store({docs, inside});
  mfo.markForOffline(*docs, true);
  lock.unlock();
  // The interval is a whole day, so only the first round falls within the test. If the second call
  // started another thread, that one would send counts of its own.
  mfo.startPeriodicMFOMetricsThread(std::chrono::seconds(86400));
  mfo.startPeriodicMFOMetricsThread(std::chrono::seconds(86400));
  // The recorder has its own mutex, so this can poll without the engine's. The checks below count
  // on the other two metrics being sent before the size.
  ASSERT_TRUE(waitUntil([&] { return mfoIpc.count("MFOED_FILES_TOTAL_SIZE") == 1; }));
  lock.lock();

  // Gives "?" unless the metric was sent exactly once, so a missing or repeated one fails the
  // comparison.
  const auto value = [&](const std::string& name) {
    const auto sent = mfoIpc.metricsNamed(name);
    return sent.size() == 1 ? sent[0].keyValuePairs.at(MetricField::NUMERIC_VALUE) : std::string("?");
  };
  EXPECT_EQ(value("NUM_MFOED_FOLDERS"), "1");
  EXPECT_EQ(value("NUM_MFOED_FILES"), "1");
  EXPECT_EQ(value("MFOED_FILES_TOTAL_SIZE"), "2048");
  // inside.txt holds 2048 bytes, and 2048 / 1024 gives the 2.000KB in the log.
  EXPECT_EQ(logCount("Total Size of all MFOed files: 2048 [2.000KB]"), 1);
  EXPECT_EQ(mfoIpc.metricsNamed("NUM_MFOED_FOLDERS")[0].moduleName, "MarkForOfflineHandler");
}

}  // namespace
}  // namespace kiv::test
