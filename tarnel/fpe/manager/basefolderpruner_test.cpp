// Pruning runs over a real tarnelfs.db and file tree: which folders a run takes, what it does to
// each, where detection stops, and that the pruner of this engine never starts its thread.
#include "tarnel/fpe/manager/basefolderpruner.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using test::secondsAt;

constexpr auto kInactive = PruneFolderReason::INACTIVE_FOLDER;
constexpr auto kSizeLimit = PruneFolderReason::MSYNC_COLLECTION_SIZE_LIMIT_REACHED;
constexpr std::int64_t kDay = 86400;

// Keeps the prune requests in order of arrival. The mutex is needed because the periodic thread
// may add a request while the test thread polls for it.
class PruneRecordingIpcSender : public test::EventAndMetricRecordingIpcSender {
 public:
  using Sent = std::tuple<std::int64_t, std::int64_t, PruneFolderReason::type>;

  void pruneFolder(std::int64_t inodeId, std::int64_t marker, PruneFolderReason::type reason) override {
    std::lock_guard<std::mutex> guard(mutex_);
    pruned_.emplace_back(inodeId, marker, reason);
  }
  // Returns a copy made under the lock, so the caller can compare it while further requests
  // arrive.
  std::vector<Sent> pruned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pruned_;
  }

 private:
  mutable std::mutex mutex_;  // guards pruned_
  std::vector<Sent> pruned_;
};

class BaseFolderPrunerTest : public ::testing::Test {
 protected:
  BaseFolderPrunerTest() : now(f.clock.now()) {}

  // A stored folder under the root, last used at `lastUsed`, with `files` stored files.
  FSFolderPtr folder(const std::string& name, std::int64_t lastUsed, int files, bool fetched = true) {
    FSFolderPtr created = f.folder(f.root(), name);
    if (fetched) {
      created->setFetched(secondsAt(lastUsed));
    }
    created->setLastUsedTime(secondsAt(lastUsed));
    // Stored only after the fetched state and the last-used time are set, so the row that
    // detection reads holds both.
    f.store(created);
    for (int i = 0; i < files; ++i) {
      f.store(f.tree->addFile(created, name + "-" + std::to_string(i), {}));
    }
    return created;
  }

  // The result is built directly in the caller's variable, which is why a type that cannot be
  // copied may be returned by value.
  BaseFolderPruner pruner(const FolderPrunerConfiguration& configuration) {
    return BaseFolderPruner(ipc, *f.database, f.clock, f.lastUsedTimeHandler, *f.tree, f.handler,
                            f.engineMutex, f.exitSignal, configuration);
  }

  // Reads the row rather than the object in memory, so a check on it proves that the change was
  // written.
  std::string stored(const MacFSFolder& folder, const std::string& column) {
    return dbtest::scalar(f.database->connection(), "SELECT " + column + " FROM fsnodes WHERE inodeId=" +
                                                        std::to_string(folder.getInodeId().get()));
  }

  static FolderPrunerConfiguration enabledConfiguration() {
    FolderPrunerConfiguration configuration;
    configuration.enabled = true;
    return configuration;
  }

  // The order of these members matters: the fixture takes the address of ipc, and now is read from
  // the fixture's clock, so both must follow what they use.
  PruneRecordingIpcSender ipc;
  test::LocalDataManagerFixture f{&ipc};
  const std::int64_t now;
};

TEST_F(BaseFolderPrunerTest, ARunPrunesInactiveFoldersAndAsksTheSyncApplicationForThoseWithChildren) {
  const FSFolderPtr stale = folder("stale", now - 40 * kDay, 2);
  const FSFolderPtr staleEmpty = folder("stale-empty", now - 39 * kDay, 0);
  const FSFolderPtr neverFetched = folder("never-fetched", now - 38 * kDay, 1, false);
  const FSFolderPtr recent = folder("recent", now - kDay, 3);
  // The default configuration leaves the pruner disabled, yet the run below still prunes: only
  // startFolderPruning looks at the enabled flag.
  BaseFolderPruner subject = pruner(FolderPrunerConfiguration{});
  // The fixture holds the engine mutex and pruneFolders takes it itself, so it is released for the
  // run and taken again before the tree is read.
  f.lock.unlock();

  subject.pruneFolders();

  f.lock.lock();
  EXPECT_TRUE(stale->wasPruned());
  EXPECT_EQ(stored(*stale, "folderFetchState"), "3");
  EXPECT_TRUE(staleEmpty->wasPruned());
  EXPECT_EQ(stored(*staleEmpty, "folderFetchState"), "3");
  EXPECT_FALSE(neverFetched->wasPruned());
  EXPECT_TRUE(recent->wasFetched());
  // The empty folder is missing because a request needs children, although its own state did
  // change. The folder that was never fetched is the reverse case: its state stays, but its one
  // child is enough for a request. The middle value is the folder's last-used time in seconds.
  const std::vector<PruneRecordingIpcSender::Sent> expected{
      {static_cast<std::int64_t>(stale->getInodeId().get()), now - 40 * kDay, kInactive},
      {static_cast<std::int64_t>(neverFetched->getInodeId().get()), now - 38 * kDay, kInactive}};
  EXPECT_EQ(ipc.pruned(), expected);
  EXPECT_TRUE(f.takeQueued().empty()) << "pruning sends no file-level event";
}

TEST_F(BaseFolderPrunerTest, DetectionStopsOnceTheCandidatesChildrenReachThePerRunLimit) {
  const FSFolderPtr first = folder("first", now - 50 * kDay, 6);
  const FSFolderPtr second = folder("second", now - 49 * kDay, 6);
  folder("third", now - 48 * kDay, 6);
  FolderPrunerConfiguration configuration;
  configuration.maxNodesPerRun = 10;
  BaseFolderPruner subject = pruner(configuration);

  // After the first folder the total is 6, below 10, so detection goes on; the second brings it to
  // 12 and ends it. The third is old enough too, but is not reached. The fixture's lock stays held
  // here, as findPruningCandidates expects.
  const std::vector<PruningCandidate> expected{{first->getInodeId(), kInactive},
                                               {second->getInodeId(), kInactive}};
  EXPECT_EQ(subject.findPruningCandidates(), expected);
}

// Folders used between the two thresholds go only while the tree holds more than maxNodesSize.
TEST_F(BaseFolderPrunerTest, SemiActiveFoldersArePrunedOnlyAboveTheNodeLimit) {
  const FSFolderPtr stale = folder("stale", now - 40 * kDay, 1);
  const FSFolderPtr semi = folder("semi", now - 10 * kDay, 2);
  // Taken once all nodes exist, so the first row's limit equals the size of the tree. That is not
  // above the limit, and the folder unused for 10 days stays; with a limit of 0 it goes as well,
  // with the size as its reason.
  const std::uint64_t total = f.tree->getTotalNodes();
  struct Row {
    std::uint64_t maxNodesSize;
    std::vector<PruningCandidate> expected;
  };
  const std::vector<Row> rows{
      {total, {{stale->getInodeId(), kInactive}}},
      {0, {{stale->getInodeId(), kInactive}, {semi->getInodeId(), kSizeLimit}}},
  };
  // The rows can share one tree because findPruningCandidates only picks folders and does not mark
  // them pruned.
  for (const Row& row : rows) {
    FolderPrunerConfiguration configuration;
    configuration.maxNodesSize = row.maxNodesSize;
    BaseFolderPruner subject = pruner(configuration);
    EXPECT_EQ(subject.findPruningCandidates(), row.expected) << "maxNodesSize " << row.maxNodesSize;
  }
}

// A front end that keeps the folders of one name.
class KeepingPruner : public BaseFolderPruner {
 public:
  using BaseFolderPruner::BaseFolderPruner;
  // Set after construction, since the inherited constructors take no name. The test starts no
  // thread, so no run can read it at the same time.
  std::string kept;

 protected:
  void checkFolderForPrunability(const FSFolderPtr& folder, PruneFolderInfo& info) override {
    info.isExcludedByPruner = folder->getName().string() == kept;
  }
};

TEST_F(BaseFolderPrunerTest, AFolderTheFrontEndKeepsIsNeverACandidate) {
  // Unused for longer than the other folder, so its absence from the result can only come from the
  // hook.
  folder("kept", now - 45 * kDay, 1);
  const FSFolderPtr stale = folder("stale", now - 40 * kDay, 1);
  KeepingPruner subject(ipc, *f.database, f.clock, f.lastUsedTimeHandler, *f.tree, f.handler, f.engineMutex,
                        f.exitSignal, FolderPrunerConfiguration{});
  subject.kept = "kept";

  const std::vector<PruningCandidate> expected{{stale->getInodeId(), kInactive}};
  EXPECT_EQ(subject.findPruningCandidates(), expected);
}

TEST_F(BaseFolderPrunerTest, LastUsedTimesStillInMemoryAreWrittenBeforeDetection) {
  const FSFolderPtr stale = folder("stale", now - 40 * kDay, 1);
  // Moves the time to now in memory while the row still says 40 days ago. Detection without the
  // flush would go by that row and report the folder.
  f.lastUsedTimeHandler.updateLastUsedTime(*stale);
  BaseFolderPruner subject = pruner(FolderPrunerConfiguration{});

  EXPECT_TRUE(subject.findPruningCandidates().empty());
  EXPECT_EQ(std::stoll(stored(*stale, "lastUsedTime")), now);
}

TEST_F(BaseFolderPrunerTest, TheDisabledPrunerStartsNoThread) {
  folder("stale", now - 40 * kDay, 1);
  BaseFolderPruner subject = pruner(FolderPrunerConfiguration{});
  // Released so that a thread, if one were started, could take the mutex and prune; with the lock
  // held the check for no requests would prove nothing.
  f.lock.unlock();

  subject.startFolderPruning();
  for (int i = 0; i < 3; ++i) {
    f.clock.advance(boost::chrono::hours(1));
  }
  // Also shows that stop may be called when no thread exists.
  subject.stop();

  EXPECT_TRUE(ipc.pruned().empty());
  f.lock.lock();
}

TEST_F(BaseFolderPrunerTest, AnEnabledPrunerRunsOneIntervalAfterTheStart) {
  const FSFolderPtr stale = folder("stale", now - 40 * kDay, 1);
  BaseFolderPruner subject = pruner(enabledConfiguration());
  f.lock.unlock();

  subject.startFolderPruning();
  // Time moves on until the thread, whenever it got to its wait, has seen a whole interval pass.
  ASSERT_TRUE(test::waitUntil([&] {
    // A single jump of the clock could come before the thread has begun to wait and be lost to it,
    // so time advances by 10 minutes on each poll.
    f.clock.advance(boost::chrono::minutes(10));
    return ipc.pruned().size() == 1;
  }));
  subject.stop();
  // The request is recorded while the run still holds the mutex, so taking it here waits for that
  // run to finish. The pruned state was set before the request, so it is in place by now.
  f.lock.lock();
  EXPECT_TRUE(stale->wasPruned());
}

}  // namespace
}  // namespace kiv
