// Folder fetches end to end: waiting callers ask through the real sender, the stand-in sync
// application (a real process) receives fetchFolder, and its answer over the engine's socket
// reaches the folder fetcher on the server thread, under the engine mutex, and wakes the waiters.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;
using thriftjson::PeerProcess;

// Stands in for the engine's process bookkeeping: just the msync hook has an effect, a count that
// shows how many requests were attributed to a process. The other overrides are inert, and
// getCountForName answers 0 for whatever it is asked.
class FetchCountingAggregator : public ProcessAggregator {
 public:
  std::uint64_t getCountForName(const std::string&, FSActivityType) override { return 0; }
  void postProcessMSync(const std::string&) override { ++msyncs; }
  void postProcessHydration(const std::string&) override {}
  void setShowPromptFlag(bool) override {}
  void setConfig(const ProcessAggregatorConfig&) override {}
  int msyncs = 0;
};

// The sync application's two answers about folders, handed to the fetcher as the engine's
// receiver does: under the engine mutex, the folder looked up by its inode.
class FolderAnswerReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  // Keeps references only, so the mutex, tree, fetcher and clock must outlive the receiver. The
  // fixture sees to that by resetting the manager, which is handed the receiver, before those
  // members go.
  FolderAnswerReceiver(CheckableMutex& engineMutex, FileTreeManager& tree, FolderFetcher& fetcher,
                       const SystemClock& clock)
      : engineMutex_(engineMutex), tree_(tree), fetcher_(fetcher), clock_(clock) {}

  void reportFolderFetched(const int64_t folderInodeId) override {
    CheckableMutexLock lock(engineMutex_);
    fetcher_.setFolderFetched(tree_.getFolder(InodeId(folderInodeId)),
                              FSTimePoint(std::chrono::seconds(clock_.now())));
  }
  // Same path as a success, but the wire reason is first translated to the engine's own error. The
  // text OFFLINE sent by the peer thus ends as TarnelFolderFetchError::Offline on the folder.
  void reportFolderFetchError(const FolderFetchError& error) override {
    CheckableMutexLock lock(engineMutex_);
    fetcher_.setFolderFetchError(tree_.getFolder(InodeId(error.folderInodeId)),
                                 toTarnelFolderFetchError(error.reason));
  }

 private:
  CheckableMutex& engineMutex_;
  FileTreeManager& tree_;
  FolderFetcher& fetcher_;
  const SystemClock& clock_;
};

class FolderFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    tree = std::make_unique<FileTreeManager>(std::make_unique<FileTree>(counters, nodes));
    {
      // The inner scope gives the mutex back before the server starts, because the receiver's
      // callbacks need to take it.
      CheckableMutexLock lock(engineMutex);
      folder = tree->addFolder(tree->getFileTree().getRootFolder(), "Projects", {});
      child = tree->addFolder(folder, "2024", {});
    }
    fetcher =
        std::make_unique<FolderFetcher>(sender, 1, exitSignal, clock, processes, *tree,
                                        boost::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
    peer = std::make_unique<PeerProcess>(test::builtProgram("kiv-syncpeer"),
                                         std::vector<std::string>{"--product", "Test", "--stdin-control"});
    // The peer's socket has to be listening before the manager starts the sender that talks to it;
    // the transcript is printed if the event does not come.
    ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << peer->transcript();
    // The receiver binds to *tree and *fetcher here, so both must already be built.
    manager = std::make_unique<EngineIpcManager>(
        sender, std::make_shared<FolderAnswerReceiver>(engineMutex, *tree, *fetcher, clock), "Test",
        exitSignal, engineMutex);
    manager->startServer();
    manager->startThriftSender();
  }
  // The manager goes first, while the peer still runs, so that no callback is left to reach the
  // receiver. The tree and fetcher are members and are destroyed only after this method.
  void TearDown() override {
    manager.reset();
    peer.reset();
  }

  // A caller that waits, as the extension's enumeration and open-directory paths do.
  std::future<FolderFetchOutcome> fetch(const std::string& process, std::uint64_t pid) {
    // The async policy is required: a deferred call would not run until get(), and the test would
    // wait for a request that nobody had sent.
    return std::async(std::launch::async, [this, process, pid] {
      CheckableMutexLock lock(engineMutex);
      // The lock is handed over so that the fetcher can release the engine mutex while it waits.
      // Otherwise neither the second caller nor the receiver could get in.
      return fetcher->tryFetchWithMaxWait(folder, lock, std::chrono::minutes(10),
                                          makeFolderFetchAdditionalData({process, pid}));
    });
  }

  // The tests count on successive calls returning successive requests: in the two-waiter test the
  // first two calls match the callers' fetches and the third matches the prefetch.
  std::optional<json> fetchFolderReceived() {
    return peer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", "fetchFolder"}});
  }

  // Counts the name with its quotation marks, so a longer method name that merely contains it is
  // not counted.
  int fetchFoldersReceived() const {
    int count = 0;
    const std::string transcript = peer->transcript();
    // Stepping one past each hit keeps the search moving: a match at offset 40 resumes at 41 and
    // cannot be found twice.
    for (std::size_t at = 0; (at = transcript.find("\"fetchFolder\"", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }

  test::ScopedHome home;
  // Declared ahead of the sender, whose initializer uses it.
  ExitSignal exitSignal;
  CheckableMutex engineMutex;
  ManualSystemClock clock;
  FetchCountingAggregator processes;
  IpcSenderImpl sender{exitSignal};
  std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
  // Declared before the fetcher that refers to it, so it is destroyed after it.
  std::unique_ptr<FileTreeManager> tree;
  FSFolderPtr folder;
  FSFolderPtr child;
  std::unique_ptr<FolderFetcher> fetcher;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<EngineIpcManager> manager;
};

// Runs the success path: two callers wait on one folder, a single answer releases both, and the
// listing then triggers a prefetch of the child folder.
TEST_F(FolderFetchTest, TwoWaitersShareTheRequestAndOneAnswerWakesBoth) {
  auto first = fetch("Finder", 101);
  const auto request = fetchFolderReceived();
  ASSERT_TRUE(request) << peer->transcript();
  EXPECT_TRUE(thriftjson::hasFields((*request)["args"]["folderFetchParams"],
                                    {{"folderInodeId", folder->getInodeId().get()},
                                     {"isPrefetch", false},
                                     {"requestingProcessId", 101},
                                     {"shouldSendTimeMetric", true}}))
      << request->dump();
  // A fetch made for a caller names no ancestors; the prefetch further down does.
  EXPECT_FALSE((*request)["args"]["folderFetchParams"].contains("ancestorIds")) << request->dump();
  // The first caller must be waiting before the second starts, which fixes the order in which the
  // two requests reach the peer.
  ASSERT_TRUE(test::waitUntil([&] { return clock.waiters() == 1; }));
  auto second = fetch("QuickLook", 102);
  ASSERT_TRUE(fetchFolderReceived()) << peer->transcript();
  // Answering sooner could release the first caller alone and leave the shared wake-up untested.
  ASSERT_TRUE(test::waitUntil([&] { return clock.waiters() == 2; }));

  peer->writeLine(
      json{{"call", "reportFolderFetched"}, {"args", {{"folderInodeId", folder->getInodeId().get()}}}}
          .dump());
  EXPECT_EQ(first.get(), FolderFetchOutcome::FetchRequested);
  EXPECT_EQ(second.get(), FolderFetchOutcome::FetchRequested);

  // The listing being known, the child is asked for ahead, once.
  const auto prefetch = fetchFolderReceived();
  ASSERT_TRUE(prefetch) << peer->transcript();
  EXPECT_TRUE(thriftjson::hasFields((*prefetch)["args"]["folderFetchParams"],
                                    {{"folderInodeId", child->getInodeId().get()},
                                     {"isPrefetch", true},
                                     {"ancestorIds", json::array({folder->getInodeId().get()})}}))
      << prefetch->dump();
  EXPECT_EQ(sender.getSyncPid(), peer->pid());
  // The count below reads the transcript, so the reply has to be recorded there, not merely
  // returned to the sender.
  ASSERT_TRUE(peer->waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  // Everything sent before getSyncPid has arrived: two fetches and one prefetch.
  EXPECT_EQ(fetchFoldersReceived(), 3);
  // Folder state is shared with the server thread, hence the engine mutex for these reads.
  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE(folder->wasFetched());
  EXPECT_EQ(child->getFetchingState(), FetchingState::PrefetchRequested);
  // One for each waiting caller; the prefetch adds none, although it is the third fetchFolder.
  EXPECT_EQ(processes.msyncs, 2);
}

// Runs the failure path, from the peer's error report to the exception in the waiting caller.
TEST_F(FolderFetchTest, AReportedFailureBecomesTheWaitersException) {
  auto waiting = fetch("Finder", 101);
  ASSERT_TRUE(fetchFolderReceived()) << peer->transcript();
  ASSERT_TRUE(test::waitUntil([&] { return clock.waiters() == 1; }));
  peer->writeLine(
      json{{"call", "reportFolderFetchError"},
           {"args",
            {{"folderFetchError", {{"folderInodeId", folder->getInodeId().get()}, {"reason", "OFFLINE"}}}}}}
          .dump());
  // The exception is thrown on the caller's own thread; the future stores it and get() throws it
  // again here.
  EXPECT_THROW(waiting.get(), OfflineException);
  CheckableMutexLock lock(engineMutex);
  // The error also stays recorded on the folder, which still counts as not fetched.
  EXPECT_EQ(folder->getFolderFetchError(), TarnelFolderFetchError::Offline);
  EXPECT_FALSE(folder->wasFetched());
}

}  // namespace
}  // namespace kiv
