// The folder fetcher over a real file tree, with a sender double that keeps what would go to the
// sync application and a manual clock that decides when waits run out. Waiters run on threads
// of their own, as IPC and enumeration threads do; the test plays the sync application's answer
// on the main thread under the engine-wide mutex.
#include "tarnel/fpe/folderfetch/folderfetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "sync_types.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/wire/metrics.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Where the manual clock's steady time starts, in milliseconds: the weight of a fetch made
// before the clock moves.
constexpr std::uint64_t kStartWeight = 24ull * 60 * 60 * 1000;
// No age computed from the clock reaches this timeout, so tests that keep the default see no
// refetch.
constexpr boost::chrono::seconds kNeverRefetch(std::numeric_limits<std::int64_t>::max());

// Keeps the fetch messages in the order they were sent. It has its own mutex because waiter
// threads send while the test may read without holding the engine mutex.
class FetchRecordingIpcSender : public test::MetricRecordingIpcSender {
 public:
  void fetchFolder(const FolderFetchParams& params) override {
    std::lock_guard<std::mutex> guard(mutex_);
    fetches_.push_back(params);
  }
  std::vector<FolderFetchParams> fetches() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy, so a test can go on examining it while further messages are sent.
    return fetches_;
  }

 private:
  mutable std::mutex mutex_;  // guards fetches_
  std::vector<FolderFetchParams> fetches_;
};

// Keeps only the names passed to postProcessMSync, which the fetcher calls for real fetches but
// not for refetches; the other calls do nothing.
class RecordingProcessAggregator : public ProcessAggregator {
 public:
  std::uint64_t getCountForName(const std::string&, FSActivityType) override { return 0; }
  void postProcessMSync(const std::string& processName) override { msyncs.push_back(processName); }
  void postProcessHydration(const std::string&) override {}
  void setShowPromptFlag(bool) override {}
  void setConfig(const ProcessAggregatorConfig&) override {}
  std::vector<std::string> msyncs;
};

// Builds an expected message the way sendFetchFolder does, setting the optional fields only when
// there is something to put in them, so that whole messages can be compared.
FolderFetchParams params(InodeId folder, std::uint64_t weight, bool isPrefetch, bool shouldSendTimeMetric,
                         std::optional<std::int64_t> pid, const std::vector<std::int64_t>& ancestors) {
  FolderFetchParams p;
  p.folderInodeId = folder.toIpc();
  p.priorityWeight = static_cast<std::int64_t>(weight);
  p.isPrefetch = isPrefetch;
  p.__set_shouldSendTimeMetric(shouldSendTimeMetric);
  if (pid) {
    p.__set_requestingProcessId(*pid);
  }
  if (!ancestors.empty()) {
    p.__set_ancestorIds(ancestors);
  }
  return p;
}

// For tests that check which folders were asked for and in what order, leaving weights aside.
std::vector<std::int64_t> inodesOf(const std::vector<FolderFetchParams>& fetches) {
  std::vector<std::int64_t> out;
  for (const auto& p : fetches) {
    out.push_back(p.folderInodeId);
  }
  return out;
}

// A test body begins with the engine mutex held, so it can call the fetcher directly. waiter gives
// the mutex up, and the test must lock it again before it touches folders or calls the fetcher
// itself.
class FolderFetcherTest : public ::testing::Test {
 protected:
  FolderFetcherTest() {
    // The tree starts with nothing but the root folder, so the folders in a test are those it
    // adds.
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    tree = std::make_unique<FileTreeManager>(std::make_unique<FileTree>(counters, nodes));
    root = tree->getFileTree().getRootFolder();
  }
  ~FolderFetcherTest() override {
    // Members are destroyed in reverse order, so once the mutex is taken back here, the fetcher
    // and the tree are torn down while it is held.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    // Catches messages to the sync application that no test expects.
    EXPECT_EQ(sender.unexpectedCalls(), std::vector<std::string>());
  }

  FolderFetcher& makeFetcher(std::uint64_t prefetchDepth = 1,
                             boost::chrono::seconds refetch = kNeverRefetch) {
    // A second call replaces the fetcher together with its outstanding requests, while the tree,
    // the clock and the recorded messages carry on.
    fetcher =
        std::make_unique<FolderFetcher>(sender, prefetchDepth, exitSignal, clock, aggregator, *tree, refetch);
    return *fetcher;
  }

  // A folder whose modification time is `modified` seconds after the epoch.
  FSFolderPtr addFolder(const FSFolderPtr& parent, const std::string& name, std::int64_t modified = 0) {
    FSFolderPtr folder = tree->addFolder(parent, name, {});
    folder->setModifiedAtTimestamp(FSTimePoint(std::chrono::seconds(modified)));
    return folder;
  }

  FSTimePoint now() const { return FSTimePoint(std::chrono::seconds(clock.now())); }

  static FolderFetchAdditionalDataPtr data(const std::string& name,
                                           std::optional<std::uint64_t> pid = std::nullopt,
                                           bool shouldPrefetch = true) {
    return makeFolderFetchAdditionalData({name, pid}, shouldPrefetch);
  }

  // A caller that waits on a thread of its own; the test gives up the mutex first.
  std::future<FolderFetchOutcome> waiter(const FSFolderPtr& folder, std::chrono::milliseconds maxWait,
                                         const FolderFetchAdditionalDataPtr& callerData) {
    // The new thread locks the engine mutex itself and could not begin while the test still held
    // it.
    if (lock.owns_lock()) {
      lock.unlock();
    }
    // The async policy demands a real thread; a deferred call would not run before get(), and
    // untilWaiting would wait for it in vain. An exception from the fetcher is kept in the future
    // and thrown again by get().
    return std::async(std::launch::async, [this, folder, maxWait, callerData] {
      CheckableMutexLock own(engineMutex);
      return fetcher->tryFetchWithMaxWait(folder, own, maxWait, callerData);
    });
  }
  // Until `count` threads sleep in their waits.
  void untilWaiting(std::size_t count) {
    // A thread counted here has given up the mutex inside its wait, so the test can lock it and
    // play the answer.
    ASSERT_TRUE(test::waitUntil([&] { return clock.waiters() == count; }));
  }

  std::vector<MetricData> folderFetchMetrics() const { return sender.metricsNamed(metrics::FolderFetchTime); }

  ExitSignal exitSignal;
  ManualSystemClock clock;
  CheckableMutex engineMutex;
  // Locked from construction on; it follows the mutex in this list because it is built from it.
  CheckableMutexLock lock{engineMutex};
  FetchRecordingIpcSender sender;
  RecordingProcessAggregator aggregator;
  std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
  std::unique_ptr<FileTreeManager> tree;
  FSFolderPtr root;
  // Declared last because it refers to the members above, so it is destroyed before any of them.
  std::unique_ptr<FolderFetcher> fetcher;
};

TEST_F(FolderFetcherTest, RequestsCarryTheirWeightsAndTheCallersDetails) {
  makeFetcher();
  const FSFolderPtr a = addFolder(root, "a");
  const FSFolderPtr b = addFolder(a, "b");
  const FSFolderPtr c = addFolder(b, "c");

  // A caller's fetch weighs the steady time in milliseconds; a later one weighs more.
  fetcher->startFolderFetch(c, data("Finder", 42, false));
  // The 7 ms appear again as the difference between the weights of the first two messages.
  clock.advance(boost::chrono::milliseconds(7));
  fetcher->startFolderFetch(b, data("mds", std::nullopt, false));
  // The engine's own fetch weighs nothing and names no process.
  EXPECT_TRUE(fetcher->startFetchAtLowerPriorityIfNotFetched(a, true));
  // The line before marked the folder as requested by a prefetch, and that already stops a plain
  // background fetch.
  EXPECT_FALSE(fetcher->startFetchAtLowerPriorityIfNotFetched(a, false));
  EXPECT_TRUE(fetcher->startFetchAtLowerPriorityIfNotFetched(root, false));

  // The start weight is 86400000, so the second message carries 86400007. Ancestors run from the
  // parent upwards and omit the root: c names b and a, b names a, and a itself names none.
  EXPECT_EQ(sender.fetches(),
            (std::vector<FolderFetchParams>{params(c->getInodeId(), kStartWeight, false, true, 42,
                                                   {b->getInodeId().toIpc(), a->getInodeId().toIpc()}),
                                            params(b->getInodeId(), kStartWeight + 7, false, true,
                                                   std::nullopt, {a->getInodeId().toIpc()}),
                                            params(a->getInodeId(), 0, true, false, std::nullopt, {}),
                                            params(root->getInodeId(), 0, false, false, std::nullopt, {})}));
  EXPECT_EQ(c->getFetchingState(), FetchingState::FetchRequested);
  // The background fetch was sent with isPrefetch true, which gives the weaker of the two
  // requested states.
  EXPECT_EQ(a->getFetchingState(), FetchingState::PrefetchRequested);
  // The background fetches report no process, so only the two callers appear.
  EXPECT_EQ(aggregator.msyncs, (std::vector<std::string>{"Finder", "mds"}));
}

TEST_F(FolderFetcherTest, TwoCallersShareOneRequestAndTheAnswerReturnsBothInOrder) {
  test::LogCapture log;
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  const auto first = data("Finder", 1, false);
  const auto second = data("QuickLook", 2, false);
  fetcher->startFolderFetch(folder, first);
  // With the 210 ms below this makes 250 ms since the first caller but only 210 since the second,
  // so the metric's value shows which start is used.
  clock.advance(boost::chrono::milliseconds(40));
  fetcher->startFolderFetch(folder, second);
  // Both are sent: the request goes out again every time.
  EXPECT_EQ(inodesOf(sender.fetches()),
            (std::vector<std::int64_t>{folder->getInodeId().toIpc(), folder->getInodeId().toIpc()}));

  clock.advance(boost::chrono::milliseconds(210));
  const auto callers = fetcher->setFolderFetched(folder, now());
  ASSERT_EQ(callers.size(), 2u);
  // The pointers are compared, which shows that the callers' own records come back and not copies.
  EXPECT_EQ(callers[0].get(), first.get());
  EXPECT_EQ(callers[1].get(), second.get());
  EXPECT_TRUE(folder->wasFetched());
  EXPECT_EQ(folder->getFetchingState(), FetchingState::NoRequest);
  EXPECT_EQ(folder->getFetchedAtTimestamp(), now());
  // One request, one metric, timed from the first caller.
  const auto sent = folderFetchMetrics();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metricValue, 250);
  EXPECT_EQ(sent[0].keyValuePairs.at(MetricField::SYNCABILITY_REASON), "Successful");
  EXPECT_EQ(sent[0].keyValuePairs.at(MetricField::FOLDER_GROUP), "");
  EXPECT_EQ(log.count("Folder successfully fetched: inodeId: " + std::to_string(folder->getInodeId().get()) +
                      ", path: \"/Docs\", NumLinks: 2, time: 250 ms"),
            1);

  // An answer with nothing outstanding still marks the folder fetched.
  const FSFolderPtr other = addFolder(root, "Other");
  EXPECT_TRUE(fetcher->setFolderFetched(other, now()).empty());
  EXPECT_TRUE(other->wasFetched());
  EXPECT_EQ(log.count("path: \"/Other\", NumLinks: 2, time: Unknown ms"), 1);
  // Without a request there is nothing to time, so the count stays at one.
  EXPECT_EQ(folderFetchMetrics().size(), 1u);

  // The root folder's metric says so.
  fetcher->startFolderFetch(root, FolderFetcher::getTarnelFolderFetchAdditionalData());
  fetcher->setFolderFetched(root, now());
  ASSERT_EQ(folderFetchMetrics().size(), 2u);
  EXPECT_EQ(folderFetchMetrics()[1].keyValuePairs.at(MetricField::FOLDER_GROUP), "root");
}

TEST_F(FolderFetcherTest, PrefetchAtDepthOneAsksForUnfetchedChildrenNewestFirstWithHalfTheWeight) {
  test::LogCapture log;
  makeFetcher(1);
  const FSFolderPtr parent = addFolder(root, "parent");
  const FSFolderPtr older = addFolder(parent, "older", 100);
  const FSFolderPtr newest = addFolder(parent, "newest", 300);
  const FSFolderPtr middle = addFolder(parent, "middle", 200);
  // The detached, pruned and fetched folders carry the newest times, so they are visited first and
  // would head the list if they were not skipped.
  const FSFolderPtr detached = addFolder(parent, "detached", 400);
  detached->setDetached();
  const FSFolderPtr pruned = addFolder(parent, "pruned", 500);
  pruned->setPruned();
  const FSFolderPtr fetched = addFolder(parent, "fetched", 600);
  fetched->setFetched(now());
  // Lies one level too deep: with a prefetch depth of 1 the walk does not open the fetched folder.
  addFolder(fetched, "grandchild");
  // Not asked for either, because its parent is itself unfetched and gets the message instead.
  addFolder(newest, "below newest");
  // A file among the children must not be asked for as a folder.
  tree->addFile(parent, "file", {});

  // Without a wait the prefetch waits for the answer, with this call's weight and the first
  // caller's initiator.
  EXPECT_EQ(fetcher->tryFetchWithMaxWait(parent, lock, std::chrono::milliseconds(0), data("Finder", 9)),
            FolderFetchOutcome::FetchRequested);
  ASSERT_EQ(sender.fetches().size(), 1u);
  // Moving the clock shows that the stored weight is used: the children get half of the start
  // weight, not half of a weight 500 higher.
  clock.advance(boost::chrono::milliseconds(500));
  fetcher->setFolderFetched(parent, now());

  const std::vector<std::int64_t> ancestors{parent->getInodeId().toIpc()};
  const auto sent = sender.fetches();
  // The first message is the parent's own fetch and is left out of the comparison.
  EXPECT_EQ(std::vector<FolderFetchParams>(sent.begin() + 1, sent.end()),
            (std::vector<FolderFetchParams>{
                params(newest->getInodeId(), kStartWeight / 2, true, false, 9, ancestors),
                params(middle->getInodeId(), kStartWeight / 2, true, false, 9, ancestors),
                params(older->getInodeId(), kStartWeight / 2, true, false, 9, ancestors)}));
  EXPECT_EQ(newest->getFetchingState(), FetchingState::PrefetchRequested);
  EXPECT_EQ(
      log.count("Prefetching folder for inodeId: " + std::to_string(newest->getInodeId().get()) +
                ", path: \"/parent/newest\" original fetch by name: Finder, pid:  9 during parent folder "
                "fetch completed"),
      1);
  // One line for the detached child and one for the pruned child.
  EXPECT_EQ(log.count("as it is pruned or detached during parent folder fetch completed"), 2);

  // A prefetched folder's answer makes it prefetched, not fetched by the user.
  fetcher->setFolderFetched(newest, now());
  // The answer follows the PrefetchRequested state that the prefetch left on the folder.
  EXPECT_TRUE(newest->wasPreFetched());
  // The parent's fetch and three prefetches. The answer for the newest child had no request behind
  // it, so nothing was asked for below it.
  EXPECT_EQ(sender.fetches().size(), 4u);
}

TEST_F(FolderFetcherTest, DeeperPrefetchGoesThroughFetchedFoldersWithSmallerWeights) {
  makeFetcher(2);
  const FSFolderPtr parent = addFolder(root, "parent");
  const FSFolderPtr fetched = addFolder(parent, "fetched", 20);
  // Counts as fetched, so the walk passes through it instead of sending a message for it.
  fetched->setFetched(now());
  const FSFolderPtr inFetched = addFolder(fetched, "inFetched");
  const FSFolderPtr unfetched = addFolder(parent, "unfetched", 10);
  addFolder(unfetched, "notKnownYet");
  const FSFolderPtr failed = addFolder(parent, "failed", 5);
  failed->setFetched(now());
  // The folder is fetched and has an error at once; the error keeps the walk from looking at its
  // children.
  failed->setFolderFetchError(TarnelFolderFetchError::Offline);
  addFolder(failed, "belowFailed");

  fetcher->startFolderFetch(parent, data("Finder"));
  fetcher->setFolderFetched(parent, now());
  const auto sent = sender.fetches();
  ASSERT_EQ(sent.size(), 3u);
  // The fetched folder is the newest child, so the folder inside it comes before its unfetched
  // sibling although it lies deeper.
  EXPECT_EQ(inodesOf(sent),
            (std::vector<std::int64_t>{parent->getInodeId().toIpc(), inFetched->getInodeId().toIpc(),
                                       unfetched->getInodeId().toIpc()}));
  // One level further down the divisor is 3, which makes 28800000; the direct child below is
  // divided by 2 and gets 43200000.
  EXPECT_EQ(sent[1].priorityWeight, static_cast<std::int64_t>(kStartWeight / 3));
  EXPECT_EQ(sent[2].priorityWeight, static_cast<std::int64_t>(kStartWeight / 2));
}

TEST_F(FolderFetcherTest, PrefetchDepthZeroNeverPrefetches) {
  // The timeout of 0 makes the later refetch certain, so both ways into prefetching are tried.
  makeFetcher(0, boost::chrono::seconds(0));
  const FSFolderPtr parent = addFolder(root, "parent");
  addFolder(parent, "child");
  fetcher->startFolderFetch(parent, data("Finder"));
  fetcher->setFolderFetched(parent, now());
  EXPECT_EQ(fetcher->refetchIfNecessary(parent, {"Finder", std::nullopt}),
            FolderFetchOutcome::RefetchStarted);
  // The two messages are the parent's fetch and its refetch; the child is missing from both
  // rounds.
  EXPECT_EQ(inodesOf(sender.fetches()),
            (std::vector<std::int64_t>{parent->getInodeId().toIpc(), parent->getInodeId().toIpc()}));
}

TEST_F(FolderFetcherTest, RefetchAsksAgainForStaleFoldersOnlyAtHalfTheWeight) {
  struct Case {
    const char* name;
    boost::chrono::seconds timeout;
    std::int64_t fetchedAgo;  // seconds before now; negative is in the future
    bool fetchRequested;
    FolderFetchOutcome outcome;
  };
  const Case cases[] = {
      {"timeout 0 refetches every time", boost::chrono::seconds(0), 0, false,
       FolderFetchOutcome::RefetchStarted},
      {"timeout 0 but a fetch is requested", boost::chrono::seconds(0), 0, true,
       FolderFetchOutcome::AlreadyFetched},
      {"the default never expires", kNeverRefetch, 1700000000, false, FolderFetchOutcome::AlreadyFetched},
      {"younger than the timeout", boost::chrono::seconds(60), 59, false, FolderFetchOutcome::AlreadyFetched},
      {"as old as the timeout", boost::chrono::seconds(60), 60, false, FolderFetchOutcome::RefetchStarted},
      {"fetched in the future", boost::chrono::seconds(60), -3600, false, FolderFetchOutcome::AlreadyFetched},
  };
  // All cases use one tree and one sender, so each has a folder named after it and compares the
  // message count with the count before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeFetcher(1, c.timeout);
    const FSFolderPtr folder = addFolder(root, c.name);
    // For the case of -3600 this puts the fetch time one hour after the clock's present time.
    folder->setFetched(FSTimePoint(std::chrono::seconds(clock.now() - c.fetchedAgo)));
    if (c.fetchRequested) {
      // Stands for a fetch already on its way, which must suppress the refetch even with a timeout
      // of 0.
      folder->setFetchingState(FetchingState::FetchRequested);
    }
    const auto before = sender.fetches().size();
    EXPECT_EQ(fetcher->refetchIfNecessary(folder, {"Finder", 5}), c.outcome);
    const auto sent = sender.fetches();
    if (c.outcome == FolderFetchOutcome::RefetchStarted) {
      ASSERT_EQ(sent.size(), before + 1);
      // Half of 86400000 is 43200000. The message is a plain fetch with no time metric asked for.
      EXPECT_EQ(sent.back(), params(folder->getInodeId(), kStartWeight >> 1, false, false, 5, {}));
      // Nothing to wait for, nothing changes on the folder.
      EXPECT_EQ(folder->getFetchingState(), FetchingState::NoRequest);
      // Empty, because the refetch registered no request.
      EXPECT_TRUE(fetcher->setFolderFetched(folder, now()).empty());
    } else {
      EXPECT_EQ(sent.size(), before);
    }
  }

  // A caller's fetch of a fetched folder goes the same way.
  makeFetcher(1, boost::chrono::seconds(0));
  const FSFolderPtr folder = addFolder(root, "fetched");
  folder->setFetched(now());
  // The test's own thread calls with a wait of 1000 ms, and nobody would move the clock for it;
  // that it returns shows a fetched folder is not waited for.
  EXPECT_EQ(fetcher->tryFetchWithMaxWait(folder, lock, std::chrono::milliseconds(1000), data("Finder")),
            FolderFetchOutcome::RefetchStarted);
  // Covers the cases above as well: no refetch reports its process.
  EXPECT_TRUE(aggregator.msyncs.empty());
  // A folder that was never fetched is not fetched by this call, even with a timeout of 0.
  EXPECT_EQ(fetcher->refetchIfNecessary(addFolder(root, "never fetched"), {"Finder", 5}),
            FolderFetchOutcome::NotFetched);
}

TEST_F(FolderFetcherTest, DetachedFoldersAreLeftAlone) {
  test::LogCapture log;
  // With a timeout of 0 a folder let through would be refetched, so silence here is due to the
  // detached state alone.
  makeFetcher(1, boost::chrono::seconds(0));
  const FSFolderPtr folder = addFolder(root, "detached");
  folder->setDetached();
  // Would be a candidate for prefetching if the walk began at the detached folder.
  addFolder(folder, "child");
  EXPECT_EQ(fetcher->tryFetchWithMaxWait(folder, lock, std::chrono::milliseconds(1000), data("Finder")),
            FolderFetchOutcome::Detached);
  EXPECT_EQ(fetcher->refetchIfNecessary(folder, {"Finder", std::nullopt}), FolderFetchOutcome::Detached);
  EXPECT_TRUE(sender.fetches().empty());
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(FolderFetcherTest, AWaitOfZeroNeverBlocksNorThrowsAStaleError) {
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  fetcher->startFolderFetch(folder, data("Finder"));
  // Leaves an error on the folder with no fetch outstanding, which is the stale error of the
  // test's name.
  fetcher->setFolderFetchError(folder, TarnelFolderFetchError::Offline);

  // With a wait of 0 the call goes past both the waiting and the throwing, so the old error cannot
  // come out here.
  EXPECT_EQ(fetcher->tryFetchWithMaxWait(folder, lock, std::chrono::milliseconds(0), data("Finder")),
            FolderFetchOutcome::FetchRequested);
  // Cleared by the new fetch; otherwise a caller that waits next would take the old error for its
  // answer.
  EXPECT_EQ(folder->getFolderFetchError(), TarnelFolderFetchError::NoError);
  EXPECT_EQ(folder->getFetchingState(), FetchingState::FetchRequested);
  EXPECT_EQ(clock.blockedWaits(), 0u);
}

TEST_F(FolderFetcherTest, ATimedWaitEndsAtItsDeadlineAndLeavesTheRequestForLaterCallers) {
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  addFolder(folder, "child");
  const auto first = data("Finder", 1);
  auto waiting = waiter(folder, std::chrono::milliseconds(5000), first);
  untilWaiting(1);
  // One millisecond short of the 5000 the caller allows.
  clock.advance(boost::chrono::milliseconds(4999));
  // Woken a millisecond early, it looks at the clock and waits again.
  ASSERT_TRUE(test::waitUntil([&] { return clock.blockedWaits() == 2 && clock.waiters() == 1; }));
  // A zero wait only polls the future; the timeout status means that the caller has not returned
  // yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(boost::chrono::milliseconds(1));
  EXPECT_EQ(waiting.get(), FolderFetchOutcome::FetchRequested);

  lock.lock();
  EXPECT_FALSE(folder->wasFetched());
  // Giving up does not cancel anything: the fetch stays requested, and a late answer is still
  // accepted.
  EXPECT_EQ(folder->getFetchingState(), FetchingState::FetchRequested);
  EXPECT_EQ(folder->getFolderFetchError(), TarnelFolderFetchError::NoError);
  // The child was not asked for: at a prefetch depth of 1 nothing is prefetched below a folder
  // that is still unfetched.
  EXPECT_EQ(sender.fetches().size(), 1u);
  // The metric is sent when a request ends, and this one is still outstanding.
  EXPECT_TRUE(folderFetchMetrics().empty());

  const auto second = data("mds");
  // Joins the request that the first caller left behind, so the answer returns both records.
  fetcher->startFolderFetch(folder, second);
  const auto callers = fetcher->setFolderFetched(folder, now());
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0].get(), first.get());
  EXPECT_EQ(callers[1].get(), second.get());
  ASSERT_EQ(folderFetchMetrics().size(), 1u);
  // The 4999 ms and the 1 ms since the first caller; the second caller did not restart the time.
  EXPECT_EQ(folderFetchMetrics()[0].metricValue, 5000);
}

TEST_F(FolderFetcherTest, TheAnswerWakesEveryWaiterWhichLooksTheFolderUpAgain) {
  test::LogCapture log;
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  const FSFolderPtr child = addFolder(folder, "child");
  auto first = waiter(folder, std::chrono::milliseconds(60000), data("Finder", 1));
  // Waiting for each thread in turn fixes which caller comes first.
  untilWaiting(1);
  auto second = waiter(folder, std::chrono::milliseconds(60000), data("QuickLook", 2));
  untilWaiting(2);
  // Each caller sent its own message although both share one request.
  EXPECT_EQ(sender.fetches().size(), 2u);

  {
    // The inner scope releases the mutex before get(); the woken threads need it to finish, so
    // holding it longer would hang the test.
    CheckableMutexLock answer(engineMutex);
    EXPECT_EQ(fetcher->setFolderFetched(folder, now()).size(), 2u);
  }
  EXPECT_EQ(first.get(), FolderFetchOutcome::FetchRequested);
  EXPECT_EQ(second.get(), FolderFetchOutcome::FetchRequested);
  lock.lock();
  // The first waiter to run prefetches the child; the other finds it requested already.
  ASSERT_EQ(sender.fetches().size(), 3u);
  EXPECT_EQ(sender.fetches()[2].folderInodeId, child->getInodeId().toIpc());
  EXPECT_TRUE(sender.fetches()[2].isPrefetch);
  // The log agrees with the message count: one of the two waiters did the prefetch.
  EXPECT_EQ(log.count("during parent fetch"), 1);

  // A folder that leaves the tree while a caller waits fails the wait, and its request ends.
  const FSFolderPtr doomed = addFolder(root, "doomed");
  auto waiting = waiter(doomed, std::chrono::milliseconds(60000), data("Finder"));
  untilWaiting(1);
  {
    CheckableMutexLock answer(engineMutex);
    // Deletion and answer happen under one hold of the mutex, so the waiter cannot run between
    // them. On waking, it looks up the inode and finds nothing.
    tree->deleteNode(doomed);
    // The answer reaches the node the caller holds, which is no longer the tree's.
    EXPECT_EQ(fetcher->setFolderFetched(doomed, now()).size(), 1u);
  }
  EXPECT_THROW(waiting.get(), NodeNotFoundException);
  lock.lock();
  // Empty, because the request ended with the first answer.
  EXPECT_TRUE(fetcher->setFolderFetched(doomed, now()).empty());
}

TEST_F(FolderFetcherTest, ReportedErrorsEndTheWaitAsTheirExceptions) {
  using Check = std::function<bool(const std::exception_ptr&)>;
  // Builds a check for one exception type. The null pointer passed in only carries the type and is
  // not dereferenced.
  const auto is = []<class E>(E*) -> Check {
    return [](const std::exception_ptr& e) {
      try {
        // Throwing again is the way to find the type behind an exception_ptr. Catching by
        // reference also accepts classes derived from E.
        std::rethrow_exception(e);
      } catch (const E&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  };
  struct Case {
    TarnelFolderFetchError error;
    Check check;
    const char* logged;
    const char* metricResult;  // null: no metric
  };
  const Case cases[] = {
      {TarnelFolderFetchError::Unknown, is(static_cast<FSTimeoutException*>(nullptr)),
       "Timeout fetching folder ", "FailedKivError"},
      {TarnelFolderFetchError::InsufficientPermissions,
       is(static_cast<InsufficientPermissionsException*>(nullptr)),
       "Insufficient permissions to fetch folder ", nullptr},
      {TarnelFolderFetchError::Timeout, is(static_cast<FSTimeoutException*>(nullptr)),
       "Timeout fetching folder ", "FailedNetworkError"},
      {TarnelFolderFetchError::NotFound, is(static_cast<NodeNotFoundException*>(nullptr)),
       "Node not found when fetching folder ", nullptr},
      {TarnelFolderFetchError::Offline, is(static_cast<OfflineException*>(nullptr)),
       "Offline when fetching folder ", "FailedOffline"},
  };
  makeFetcher();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error));
    // A new capture for each case, so the count of the error line starts at zero; two of the
    // errors share the same text.
    test::LogCapture log(logging::Level::error);
    // From the second case on the mutex is free, because the waiter of the case before made the
    // test give it up.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    // The error's number keeps the folder names apart in the shared tree.
    const FSFolderPtr folder = addFolder(root, "folder" + std::to_string(static_cast<int>(c.error)));
    addFolder(folder, "child");
    const auto before = sender.fetches().size();
    // Metrics of earlier cases stay recorded, so only the increase is checked.
    const std::size_t metricsBefore = folderFetchMetrics().size();
    auto waiting = waiter(folder, std::chrono::milliseconds(60000), data("Finder"));
    untilWaiting(1);
    {
      CheckableMutexLock answer(engineMutex);
      EXPECT_EQ(fetcher->setFolderFetchError(folder, c.error).size(), 1u);
    }
    // The exception is kept rather than checked at once because it is looked at twice: first for
    // its type, then for its details.
    std::exception_ptr thrown;
    try {
      waiting.get();
    } catch (...) {
      thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown);
    EXPECT_TRUE(c.check(thrown));
    // Caught as boost::exception this time, the base through which the attached path and inode id
    // can be read whatever the concrete type is.
    try {
      std::rethrow_exception(thrown);
    } catch (const boost::exception& e) {
      // get_error_info gives null for a detail that was not attached, so this is asserted before
      // the value is read.
      ASSERT_NE(boost::get_error_info<exceptionInodeIdObject>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), folder->getInodeId().get());
      ASSERT_NE(boost::get_error_info<exceptionPathObject>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<exceptionPathObject>(e), folder->getLocalPath());
    }
    EXPECT_EQ(log.count(std::string(c.logged) + "inodeId: " + std::to_string(folder->getInodeId().get())), 1);
    const auto sent = folderFetchMetrics();
    if (c.metricResult) {
      ASSERT_EQ(sent.size(), metricsBefore + 1);
      EXPECT_EQ(sent.back().keyValuePairs.at(MetricField::SYNCABILITY_REASON), c.metricResult);
    } else {
      // Missing permissions and a folder not found end the request without sending a metric.
      EXPECT_EQ(sent.size(), metricsBefore);
    }
    // Nothing is prefetched below a folder that failed.
    EXPECT_EQ(sender.fetches().size(), before + 1);
  }

  // The sync application's reasons, as its receiver maps them.
  EXPECT_EQ(toTarnelFolderFetchError(FolderFetchErrorReason::UNKNOWN), TarnelFolderFetchError::Unknown);
  EXPECT_EQ(toTarnelFolderFetchError(FolderFetchErrorReason::PERMISSION),
            TarnelFolderFetchError::InsufficientPermissions);
  EXPECT_EQ(toTarnelFolderFetchError(FolderFetchErrorReason::TIMEOUT), TarnelFolderFetchError::Timeout);
  EXPECT_EQ(toTarnelFolderFetchError(FolderFetchErrorReason::NOT_FOUND), TarnelFolderFetchError::NotFound);
  EXPECT_EQ(toTarnelFolderFetchError(FolderFetchErrorReason::OFFLINE), TarnelFolderFetchError::Offline);
  // A number outside the enumeration takes the default branch of the switch.
  EXPECT_EQ(toTarnelFolderFetchError(static_cast<FolderFetchErrorReason::type>(99)),
            TarnelFolderFetchError::Unknown);
}

TEST_F(FolderFetcherTest, AWaiterWhoseRequestEndedStopsEvenIfANewFetchClearedTheError) {
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  const auto first = data("Finder");
  auto waiting = waiter(folder, std::chrono::milliseconds(60000), first);
  untilWaiting(1);
  const auto second = data("mds");
  {
    // Another caller gets the mutex between the failure and the waiter's wake-up.
    CheckableMutexLock answer(engineMutex);
    // The failure ends the first request and the fetch below opens another, both under one hold of
    // the mutex. The waiter wakes to a folder with no error that is still unfetched, and only its
    // request's ended flag tells it to stop.
    fetcher->setFolderFetchError(folder, TarnelFolderFetchError::Offline);
    fetcher->startFolderFetch(folder, second);
  }
  // Polled instead of calling get(), which would block for good if the waiter went back to sleep,
  // since only the test moves the clock.
  const bool ended =
      test::waitUntil([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  if (!ended) {
    // Lets the wait run out if the check failed, because the destructor of a future from
    // std::async blocks until its thread has finished.
    clock.advance(boost::chrono::milliseconds(60000));
  }
  ASSERT_TRUE(ended);
  // The error was cleared by the new fetch: the waiter goes on as after a wait that ran out.
  EXPECT_EQ(waiting.get(), FolderFetchOutcome::FetchRequested);
  lock.lock();
  const auto callers = fetcher->setFolderFetched(folder, now());
  // The first caller's record belonged to the request that failed, so the new one holds the second
  // caller's alone.
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_EQ(callers[0].get(), second.get());
}

TEST_F(FolderFetcherTest, TheExitSignalEndsWaitsWithExitSignalledException) {
  makeFetcher();
  const FSFolderPtr folder = addFolder(root, "Docs");
  auto first = waiter(folder, std::chrono::milliseconds(60000), data("Finder"));
  // Both callers must be asleep before the signal fires, so that it is the waits themselves that
  // get interrupted.
  untilWaiting(1);
  auto second = waiter(folder, std::chrono::milliseconds(60000), data("mds"));
  untilWaiting(2);
  // Fired without the engine mutex, as the engine's stopping threads do.
  exitSignal("test stops", boost::none);
  EXPECT_THROW(first.get(), ExitSignalledException);
  EXPECT_THROW(second.get(), ExitSignalledException);
  lock.lock();
  EXPECT_EQ(folder->getFolderFetchError(), TarnelFolderFetchError::ExitSignalled);
  // The cancelled fetch no longer counts as requested, so the folder could be asked for again.
  EXPECT_EQ(folder->getFetchingState(), FetchingState::NoRequest);
  // A request that ends through the exit signal sends no metric.
  EXPECT_TRUE(folderFetchMetrics().empty());
  // The request ended with the signal, so a late answer finds no callers to return.
  EXPECT_TRUE(fetcher->setFolderFetched(folder, now()).empty());

  // Once the signal has fired, a wait ends before it starts.
  const FSFolderPtr later = addFolder(root, "later");
  const auto waitsBefore = clock.blockedWaits();
  // Called on the test's own thread, where nobody would advance the clock or send an answer. The
  // fired signal sets the error while the wait is being prepared, and the first look at the folder
  // finds it.
  EXPECT_THROW(fetcher->tryFetchWithMaxWait(later, lock, std::chrono::milliseconds(60000), data("Finder")),
               ExitSignalledException);
  // The unchanged count shows that the call did not sleep even briefly.
  EXPECT_EQ(clock.blockedWaits(), waitsBefore);
  EXPECT_EQ(later->getFolderFetchError(), TarnelFolderFetchError::ExitSignalled);
}

TEST(FolderFetchAdditionalDataTest, LogTexts) {
  // One of the two blanks belongs to the label and the other is put before the number. A missing
  // id prints as two dashes after the label's blank alone.
  EXPECT_EQ(fmt::log(FolderFetchInitiatorProcess{"Finder", 42}), "name: Finder, pid:  42");
  EXPECT_EQ(fmt::log(*FolderFetcher::getTarnelFolderFetchAdditionalData()),
            "initiatorProcess: name: tarnel, pid: --, shouldPrefetch: 1");
  EXPECT_EQ(fmt::log(*makeFolderFetchAdditionalData({"mds", 7}, false)),
            "initiatorProcess: name: mds, pid:  7, shouldPrefetch: 0");
}

}  // namespace
}  // namespace kiv
