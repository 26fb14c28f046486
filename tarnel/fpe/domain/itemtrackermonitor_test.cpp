// The item tracker monitor over a real tarnelfs.db, a real tree, the real data modification
// handler and working-set tracker, and the real notifier over a domain that answers each item's
// signal as the test says: which items get a new version and a signal, are retried, given up or
// left alone.
#include "tarnel/fpe/domain/itemtrackermonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/config/appoptionsimpl.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

enum class TrackerAnswer { Signalled, TimesOut, Fails, StatusUnknown, OtherError };

// Answers the enumerator signal of each inode as `answers` says (signalled when not listed),
// counts the signals and notes whether the engine mutex was held at any. While its gate is
// closed every signal waits, so that no item is queued again before a check has ended.
class SignalRecordingDomain : public test::NullFpeDomain {
 public:
  explicit SignalRecordingDomain(CheckableMutex& engineMutex) : engineMutex_(engineMutex) {}

  void signalSystemForChanges(const std::vector<std::uint64_t>& inodes, std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> guard(mutex_);
    gateOpened_.wait(guard, [this] { return gateOpen_; });
    // Asked once the check has ended: until then the checking thread takes the mutex for each
    // item, and a signal of an earlier item would see the check's hold, not its sender's.
    const bool mutexHeld = test::isTaken(engineMutex_);
    TrackerAnswer answer = TrackerAnswer::Signalled;
    for (const std::uint64_t inode : inodes) {
      ++signals_[InodeId(inode)];
      if (const auto found = answers_.find(InodeId(inode)); found != answers_.end()) {
        answer = found->second;
      }
    }
    signalledWithMutexHeld_ = signalledWithMutexHeld_ || mutexHeld;
    guard.unlock();
    switch (answer) {
      case TrackerAnswer::Signalled:
        return;
      case TrackerAnswer::TimesOut:
        KIV_THROW(FpeOperationTimeoutException());
      case TrackerAnswer::Fails:
        KIV_THROW(FpeOperationFailedException());
      case TrackerAnswer::StatusUnknown:
        KIV_THROW(FpeFileDownloadStatusErrorException());
      case TrackerAnswer::OtherError:
        throw std::runtime_error("connection lost");
    }
  }

  void answer(InodeId inodeId, TrackerAnswer answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[inodeId] = answer;
  }
  void setGateOpen(bool open) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      gateOpen_ = open;
    }
    gateOpened_.notify_all();
  }
  int signals(InodeId inodeId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = signals_.find(inodeId);
    return found == signals_.end() ? 0 : found->second;
  }
  bool signalledWithMutexHeld() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalledWithMutexHeld_;
  }

 private:
  CheckableMutex& engineMutex_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable gateOpened_;
  bool gateOpen_ = true;
  std::map<InodeId, TrackerAnswer> answers_;
  std::map<InodeId, int> signals_;
  bool signalledWithMutexHeld_ = false;
};

// AppOptionsImpl reads the user's defaults: parsed inside a home of the test's own.
std::unique_ptr<AppOptionsImpl> defaultOptions() {
  const char* args[] = {"fpetarnel"};
  return std::make_unique<AppOptionsImpl>(1, args);
}

class ItemTrackerMonitorTest : public ::testing::Test {
 protected:
  ItemTrackerMonitorTest() { sentinel = folder(f.root(), "sentinel"); }
  ~ItemTrackerMonitorTest() override {
    domain->setGateOpen(true);
    // The monitor's threads take the engine mutex: it is stopped without it.
    if (f.lock.owns_lock()) {
      f.lock.unlock();
    }
    monitor.reset();
  }

  // Adds the node to the tree and its row to the database.
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name) {
    FSFolderPtr node = f.folder(parent, name);
    store(node);
    return node;
  }
  FSFilePtr file(const std::string& name) {
    FSFilePtr node = f.file(f.root(), name);
    store(node);
    return node;
  }
  void store(const FSNodePtr& node) {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    handler.handleNodeAdded(node, false, boost::none);
    transactions.commit();
  }

  // One check with the engine mutex released, then the wait until every task it scheduled has
  // ended: the sentinel folder, queued last and always signalled, ends its tracking only after
  // all the tasks before it on the executor, which runs them in order. Signals wait until the
  // check has ended, so a retried item is taken by the next check only.
  void checkAndDrain() {
    tracker.startTracking(sentinel->getInodeId());
    domain->setGateOpen(false);
    f.lock.unlock();
    monitor->checkItemTracker();
    domain->setGateOpen(true);
    const bool drained = test::waitUntil([&] { return !tracker.contains(sentinel->getInodeId()); });
    f.lock.lock();
    ASSERT_TRUE(drained);
  }

  std::uint64_t storedMetadataVersion(const MacFSNode& node) {
    return std::stoull(dbtest::scalar(
        f.database->connection(),
        "SELECT metadataVersion FROM fpefsnodes WHERE inodeId=" + std::to_string(node.getInodeId().get())));
  }
  int storedWorkingSetChanges(const MacFSNode& node) {
    return std::stoi(
        dbtest::scalar(f.database->connection(),
                       "SELECT count(*) FROM workingsetsyncanchortochangeditem WHERE changedItemId=" +
                           std::to_string(node.getInodeId().get())));
  }
  int logged(const std::string& part) { return f.logCount(part); }

  test::FleFixture f;
  test::ScopedHome home;
  std::unique_ptr<AppOptionsImpl> options = defaultOptions();
  // The handler's own calls to the sync application are metrics, none of them expected here.
  test::MetricRecordingIpcSender handlerIpc;
  FpeDataModificationHandler handler{*f.database, *f.cache,     *f.tree,       f.factory, f.sender,
                                     handlerIpc,  f.exitSignal, f.engineMutex, f.clock,   "instance-1"};
  WorkingSetChangeTracker workingSet{f.counters, {}};
  std::shared_ptr<SignalRecordingDomain> domain = std::make_shared<SignalRecordingDomain>(f.engineMutex);
  ItemTracker tracker;
  FpeUtils fpeUtils;
  test::MetricRecordingIpcSender ipc;
  FSFolderPtr sentinel;
  std::unique_ptr<ItemTrackerMonitor> monitor = std::make_unique<ItemTrackerMonitor>(
      tracker, *f.tree, ipc, fpeUtils, *options, f.engineMutex, f.exitSignal, handler,
      std::make_shared<MacFpeNotifier>(domain), workingSet, *f.database);
};

TEST_F(ItemTrackerMonitorTest, AnItemToReadGetsANewMetadataVersionAWorkingSetChangeAndItsSignal) {
  const FSFilePtr document = file("report.pdf");
  const FSFolderPtr photos = folder(f.root(), "Photos");
  for (const FSNodePtr& node : std::vector<FSNodePtr>{document, photos}) {
    SCOPED_TRACE(node->getName().string());
    const std::uint64_t version = node->getMetadataVersion();
    tracker.startTracking(node->getInodeId());

    ASSERT_NO_FATAL_FAILURE(checkAndDrain());

    EXPECT_EQ(node->getMetadataVersion(), version + 1);
    EXPECT_EQ(storedMetadataVersion(*node), version + 1);
    EXPECT_EQ(storedWorkingSetChanges(*node), 1);
    EXPECT_EQ(domain->signals(node->getInodeId()), 1);
    EXPECT_FALSE(tracker.contains(node->getInodeId()));
    EXPECT_EQ(logged("Update working set change tracker for itemInodeId: " +
                     std::to_string(node->getInodeId().get())),
              1);
  }
  EXPECT_TRUE(tracker.empty());
  EXPECT_FALSE(domain->signalledWithMutexHeld());
  EXPECT_TRUE(ipc.sent().empty());
  EXPECT_TRUE(ipc.unexpectedCalls().empty());
}

// Each row: a file the system keeps failing to re-read; three attempts, then the metric.
TEST_F(ItemTrackerMonitorTest, AnItemTheSystemKeepsFailingIsRetriedThenGivenUpWithItsMetric) {
  struct Row {
    const char* name;
    TrackerAnswer answer;
    std::string logged;
  };
  std::vector<InodeId> givenUp;
  const std::vector<Row> rows{
      {"timeout.txt", TrackerAnswer::TimesOut, "Timeout exception occurred: "},
      {"failed.txt", TrackerAnswer::Fails, "Operation failed exception occurred: "},
      {"status.txt", TrackerAnswer::StatusUnknown, "File download status check failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FSFilePtr node = file(row.name);
    const InodeId inodeId = node->getInodeId();
    givenUp.push_back(inodeId);
    const std::uint64_t version = storedMetadataVersion(*node);
    const std::string tail =
        ". Pushing syncedItemInfo to tracker and incrementing attempt count for inodeId: " +
        std::to_string(inodeId.get());
    domain->answer(inodeId, row.answer);
    tracker.startTracking(inodeId);

    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(checkAndDrain());
      EXPECT_EQ(domain->signals(inodeId), attempt);
      EXPECT_TRUE(tracker.contains(inodeId));
      ASSERT_FALSE(tracker.empty());
    }
    const std::vector<test::LogCapture::Record> records = f.logs.records();
    const auto retryRecords = std::count_if(records.begin(), records.end(), [&](const auto& record) {
      return record.text.rfind(row.logged, 0) == 0 && record.text.find(tail) != std::string::npos &&
             record.level == logging::Level::error;
    });
    EXPECT_EQ(retryRecords, 3);
    EXPECT_EQ(ipc.count("FPE_MFO_MAX_READ_ATTEMPTS"), static_cast<int>(givenUp.size()) - 1);

    ASSERT_NO_FATAL_FAILURE(checkAndDrain());

    EXPECT_EQ(domain->signals(inodeId), 3);
    EXPECT_FALSE(tracker.contains(inodeId));
    EXPECT_TRUE(tracker.empty());
    EXPECT_EQ(logged("Max attempts reached for inode: " + std::to_string(inodeId.get())), 1);
    // Each failed attempt had committed its unit of work before the signal failed.
    EXPECT_EQ(storedMetadataVersion(*node), version + 3);
  }
  const std::vector<test::MetricRecordingIpcSender::Sent> sent = ipc.sent();
  ASSERT_EQ(sent.size(), givenUp.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].moduleName, "mfo_trigger_read");
    EXPECT_EQ(sent[i].metricName, "FPE_MFO_MAX_READ_ATTEMPTS");
    EXPECT_EQ(sent[i].inodeId, givenUp[i]);
  }
  EXPECT_TRUE(ipc.unexpectedCalls().empty());
}

// Each row: one item, one check; what is left of its tracking, and whether it was signalled.
TEST_F(ItemTrackerMonitorTest, ItemsGoneOrNotToBeReadAndUnexpectedFailuresAreDroppedAsTheCheckSays) {
  f.lock.unlock();
  monitor->checkItemTracker();
  f.lock.lock();
  EXPECT_EQ(logged("Running ItemTrackerMonitor"), 1);
  EXPECT_EQ(logged("Processing inodeId: "), 0);

  const FSFilePtr symlink = file("link");
  symlink->setIsSymlinkNode(true);
  struct Row {
    const char* what;
    InodeId inodeId;
    bool stillTracked;
    int signals;
    std::string logged;
  };
  const std::vector<Row> rows{
      {"online-only document", file("Budget.gsheet")->getInodeId(), true, 0,
       " is an online-only file, skipping triggerReadFromSystem for this file"},
      {"symbolic link", symlink->getInodeId(), true, 0,
       " is a symlink file, skipping triggerReadFromSystem for this file"},
      {"not in the tree", InodeId(9999), true, 0, "Processing inodeId: 9999"},
      {"unexpected failure", file("broken.txt")->getInodeId(), false, 1,
       "Unknown error occurred when calling triggerReadFromSystem for inodeId: "},
  };
  domain->answer(rows[3].inodeId, TrackerAnswer::OtherError);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tracker.startTracking(row.inodeId);

    ASSERT_NO_FATAL_FAILURE(checkAndDrain());

    EXPECT_TRUE(tracker.empty());
    EXPECT_EQ(tracker.contains(row.inodeId), row.stillTracked);
    EXPECT_EQ(domain->signals(row.inodeId), row.signals);
    EXPECT_EQ(logged(row.logged), 1);
    // A skipped item is not queued again while it stays tracked.
    tracker.startTracking(row.inodeId);
    EXPECT_EQ(tracker.empty(), row.stillTracked);
    if (!tracker.empty()) {
      tracker.getNextItem();
    }
  }
  EXPECT_TRUE(ipc.sent().empty());
}

// A node deleted after the check looked it up, its inode taken by a new node before the task
// ran: the task leaves the new node's row alone and signals nothing.
TEST_F(ItemTrackerMonitorTest, ANodeReplacedUnderItsInodeBeforeItsTaskKeepsTheNewNodesRow) {
  const FSFilePtr old = file("old.txt");
  const InodeId inodeId = old->getInodeId();
  const FSFolderPtr elsewhere = folder(f.root(), "elsewhere");
  f.tree->deleteNode(old);
  const FSFilePtr replacement = f.tree->addFile(elsewhere, "new.txt", AdditionalDataForFsNode{inodeId});
  {
    TransactionsOnThread transactions(*f.database);
    TransactionsOnThread::add<FleSenderTx>(f.sender);
    handler.handleNodeUpdated(BaseDataModificationHandler::SilentModificationEvent(replacement, false));
    transactions.commit();
  }
  const std::uint64_t anchor = workingSet.getCurrentWorkingSetSyncAnchor();
  f.lock.unlock();

  monitor->incrementMetadataVersionAndSignalSystem(inodeId, old);

  f.lock.lock();
  const std::string where = " FROM fsnodes WHERE inodeId=" + std::to_string(inodeId.get());
  EXPECT_EQ(dbtest::scalar(f.database->connection(), "SELECT name" + where), "new.txt");
  EXPECT_EQ(dbtest::scalar(f.database->connection(), "SELECT parentInodeId" + where),
            std::to_string(elsewhere->getInodeId().get()));
  EXPECT_EQ(storedMetadataVersion(*replacement), replacement->getMetadataVersion());
  EXPECT_TRUE(workingSet.getChangesAfterSyncAnchor(anchor, 10).empty());
  EXPECT_EQ(domain->signals(inodeId), 0);
}

TEST_F(ItemTrackerMonitorTest, ThePeriodicThreadChecksTheTrackerAndEndsWithTheExitSignal) {
  const FSFolderPtr photos = folder(f.root(), "Photos");
  tracker.startTracking(photos->getInodeId());
  f.lock.unlock();

  monitor->startMonitoringItemTracker(boost::chrono::milliseconds(100));

  EXPECT_TRUE(test::waitUntil([&] { return !tracker.contains(photos->getInodeId()); }));
  EXPECT_EQ(domain->signals(photos->getInodeId()), 1);
  EXPECT_EQ(logged("Starting mfo item tracker thread at a 100 ms interval"), 1);
  EXPECT_EQ(logged("Starting check mfo item tracker thread"), 1);

  f.exitSignal("test ends", boost::none);

  EXPECT_TRUE(test::waitUntil([&] {
    return logged("mfo item tracker thread detected exitsignal and will exit") +
               logged("mfo item tracker thread was interrupted and will exit") ==
           2;
  }));
  monitor.reset();
  EXPECT_EQ(logged("mfo item tracker thread had an unexpected error"), 0);
}

}  // namespace
}  // namespace kiv
