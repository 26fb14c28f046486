// The sync application's upload and file-level-event reports to the File Provider receiver: the
// completion of the extension's operations (mapping rows, working-set bookkeeping, answers and
// signals), the upload bookkeeping of the cache and the replies passed on to the extension. The
// extension's answers go through the real queued sender to a recording client.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include <gtest/gtest.h>

#include <thrift/transport/TTransport.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ports/fpesendertestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Opens and closes without a peer, so that the queued sender runs its calls on the client.
class PeerlessTransport : public apache::thrift::transport::TTransport {
 public:
  // The transport claims to be open from the start, so no connection has to be made before calls
  // reach the recorder.
  bool isOpen() const override { return true; }
  void open() override {}
  void close() override {}
};

// The extension's side of the sender: keeps the completion answers, the upload progress and the
// zip replies in arrival order. Calls arrive on the sender's worker.
class ExtensionRecorder : public test::NullFpeSender {
 public:
  // One answer for an item whose node still existed. The answers for missing nodes carry no
  // metadata and are kept as text in notFound_ instead.
  struct Completed {
    TarnelToFpeNodeMetadata metadata;
    bool contentChanged;
    std::string instanceId;
  };

  void reportOperationCompleted(const TarnelToFpeNodeMetadata& metadata, const bool contentChanged,
                                const std::string& instanceId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    completed_.push_back({metadata, contentChanged, instanceId});
  }
  void reportOperationCompletedForItemNotFoundUsingInodeId(const int64_t inodeId,
                                                           const std::string& instanceId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Both not-found answers go into one list, and the leading word tells which call was used, as
    // in "inode 901 instance-b". A single comparison then checks the choice of call, its arguments
    // and the arrival order.
    notFound_.push_back("inode " + std::to_string(inodeId) + " " + instanceId);
  }
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& instanceId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    notFound_.push_back("system " + systemId + " " + instanceId);
  }
  void reportUploadProgress(const UploadProgressNodeMetadata& metadata, const int64_t progress) override {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_.emplace_back(metadata, progress);
  }
  void zipFolderContentsResponse(const int64_t requestId, const ZipUnzipErrorReason::type error,
                                 const std::string& hash) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The error is written as its enum number, so NOT_FOUND appears as 2 in the expected text.
    zipReplies_.push_back("zip " + std::to_string(requestId) + " " + std::to_string(error) + " " + hash);
  }
  void unzipPackageResponse(const int64_t requestId, const ZipUnzipErrorReason::type error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    zipReplies_.push_back("unzip " + std::to_string(requestId) + " " + std::to_string(error));
  }
  // The marker that tells the test every earlier call has arrived.
  void setFPEBlockedProcesses(const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++markers_;
  }

  std::vector<Completed> completed() const { return read(completed_); }
  std::vector<std::string> notFound() const { return read(notFound_); }
  std::vector<std::pair<UploadProgressNodeMetadata, std::int64_t>> progress() const {
    return read(progress_);
  }
  std::vector<std::string> zipReplies() const { return read(zipReplies_); }
  int markers() const { return read(markers_); }

 private:
  // Copies the value while the lock is held, so a test can walk the result while the worker goes
  // on appending. A reference returned here would escape the lock. Since callers get a temporary,
  // an element that must outlive the expression has to be copied out of it.
  template <typename T>
  T read(const T& value) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Completed> completed_;
  std::vector<std::string> notFound_;
  std::vector<std::pair<UploadProgressNodeMetadata, std::int64_t>> progress_;
  std::vector<std::string> zipReplies_;
  int markers_ = 0;
};

// Keeps each signal to the system with whether the engine mutex was taken at that moment.
class SignalRecordingDomain : public test::NullFpeDomain {
 public:
  // The mutex state has to be taken inside the signal call, because by the time the reporting call
  // returns the mutex is free again either way.
  struct Signal {
    std::vector<std::uint64_t> inodes;
    bool engineMutexTaken;
  };

  explicit SignalRecordingDomain(CheckableMutex& engineMutex) : engineMutex_(engineMutex) {}

  void signalSystemForChanges(const std::vector<std::uint64_t>& inodes, std::chrono::milliseconds) override {
    signals.push_back({inodes, test::isTaken(engineMutex_)});
  }

  // The signalled containers, in order.
  std::vector<std::uint64_t> signalled() const {
    std::vector<std::uint64_t> inodes;
    for (const Signal& signal : signals) {
      inodes.insert(inodes.end(), signal.inodes.begin(), signal.inodes.end());
    }
    return inodes;
  }

  // Read by the tests straight after a report, with no flush and no lock: they count on the
  // notifier having reached this domain before the report returns. Only the answers to the
  // extension go through the queued sender.
  std::vector<Signal> signals;

 private:
  CheckableMutex& engineMutex_;
};

// The inode of the root folder. It serves as the parent of items made at the top and as an old
// parent that really exists.
constexpr std::uint64_t kRoot = 2;

// Joins the two observation points of a report: extensionSide sees the queued answers, domain sees
// the signals to the system. Answers need flushExtension() before they are checked; signals do
// not.
class FpeEngineIpcReceiverFlesTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  FpeEngineIpcReceiverFlesTest() {
    fpeSender->addClientAndThriftSender(extensionSide, std::make_shared<PeerlessTransport>());
    test::FpeIpcReceiverParts& parts = build();
    // The notifier must be swapped between build() and the construction of the engine parts, since
    // that constructor hands parts.notifier to the receiver. buildEngine() does both steps in one
    // go and leaves no room for this, so it is not used here.
    parts.notifier = std::make_shared<MacFpeNotifier>(domain);
    // The fixture is a protected base, so the conversion to its bases is allowed here but not
    // inside std::make_unique. Passing *this directly, as buildEngine() does from within the
    // fixture, would not compile.
    test::FpeCacheSurroundings& surroundings = *this;
    test::FpeLocalDataManagerParts& localParts = *this;
    engineParts =
        std::make_unique<test::FpeEngineIpcReceiverParts>(surroundings, localParts, parts, ipcSender);
  }
  ~FpeEngineIpcReceiverFlesTest() override {
    // Runs after each test body, so a test that causes signals checks the locking rule without
    // asking for it. Signals that a test has cleared from the list are no longer covered.
    for (const SignalRecordingDomain::Signal& signal : domain->signals) {
      EXPECT_FALSE(signal.engineMutexTaken) << "a signal was sent under the engine mutex";
    }
  }

  // Every call queued on the sender so far has reached the extension.
  void flushExtension() {
    // Counts from the markers already seen, so a test can flush several times. The marker travels
    // through the same queue as the answers; once it arrives, those queued before it have been
    // recorded, which also makes a check for an absent answer meaningful.
    const int expected = extensionSide->markers() + 1;
    fpeSender->setFPEBlockedProcesses({});
    // A timeout ends this helper but not the test that called it, so later checks may fail as a
    // consequence.
    ASSERT_TRUE(test::waitUntil([&] { return extensionSide->markers() >= expected; }));
  }

  // Adds a mapping row by hand, in place of the extension's receiver. `item` is the item whose
  // operation waits for the event and gets the answer; `fleInode` is the node the event itself is
  // about, and the two may differ. Neither progress flag is set, so a new row reads "12:0/0".
  // Takes the engine mutex itself.
  void mapEvent(InodeId item, std::int64_t eventId, InodeId fleInode, FleOperationType type,
                std::optional<InodeId> oldParent = std::nullopt) {
    ItemChangeFleMappingEntry entry;
    entry.inodeId = item;
    entry.fleEventId = eventId;
    entry.fleInodeId = fleInode;
    entry.operationType = type;
    entry.oldParentInodeId = oldParent;
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    database->insertItemChangeFleMapping(entry);
    transactions.commit();
  }
  // The extension's operation on `item`, as its receiver records it, and its instance.
  void recordOperation(InodeId item, FpeOperationType type, const std::optional<std::string>& systemId,
                       const std::string& instanceId = "instance-1") {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    // Without a system id the other overload is used, whose row holds an empty text. The receiver
    // has to treat that as no id, and tests passing std::nullopt cover this.
    if (systemId) {
      database->updateItemChangeFpeOperationType(item, *systemId, type);
    } else {
      database->updateItemChangeFpeOperationType(item, type);
    }
    // The completion answer is addressed with this instance id, which the receiver looks up by the
    // item's inode.
    database->insertOrReplaceInodeForFpeInstanceId(item, instanceId);
    transactions.commit();
  }
  std::vector<ItemChangeFleMappingEntry> rows(InodeId item) {
    CheckableMutexLock lock(engineMutex);
    return database->getItemChangeFleMappings(item);
  }
  // "engine/done" of each row in order, e.g. "11:1/0".
  std::vector<std::string> states(InodeId item) {
    std::vector<std::string> result;
    for (const ItemChangeFleMappingEntry& entry : rows(item)) {
      // The first digit says the sync application has processed the event, the second that the
      // receiver has finished its own work for it. "11:1/0" is thus an event still held back by
      // another event of the same item.
      result.push_back(std::to_string(entry.fleEventId) + ":" + std::to_string(entry.fleProcessedInEngine) +
                       "/" + std::to_string(entry.processingDone));
    }
    return result;
  }
  // Bookkeeping in a folder moves its anchor on, so the difference between two readings shows how
  // often it ran there.
  std::uint64_t syncAnchor(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    return node->getSyncAnchor();
  }

  std::shared_ptr<ExtensionRecorder> extensionSide = std::make_shared<ExtensionRecorder>();
  std::shared_ptr<SignalRecordingDomain> domain = std::make_shared<SignalRecordingDomain>(engineMutex);
};

TEST_F(FpeEngineIpcReceiverFlesTest, AnItemIsAnsweredOnceByTheReportThatCompletesItsEvents) {
  const FSFolderPtr folder = extension().addFolder("Docs");
  const FSFilePtr file = extension().addFile("a.txt", folder);
  const InodeId item = file->getInodeId();
  mapEvent(item, 11, item, FleOperationType::Create);
  mapEvent(item, 12, item, FleOperationType::Edit);
  recordOperation(item, FpeOperationType::Create, "sys-a");
  const std::uint64_t anchor = syncAnchor(folder);

  // Event 12 is still open, so the receiver records event 11 and skips the item before any
  // bookkeeping, signal or answer.
  engine().reportFileLevelEventsCompleted({11});
  flushExtension();
  EXPECT_TRUE(extensionSide->completed().empty());
  EXPECT_TRUE(domain->signals.empty());
  EXPECT_EQ(syncAnchor(folder), anchor);
  EXPECT_EQ(states(item), (std::vector<std::string>{"11:1/0", "12:0/0"}));
  EXPECT_EQ(logs.count("fles : 11"), 1);

  // Event 12 completes the item, and the rows of both 11 and 12 are now worked off together. No
  // row belongs to 999, which must neither fail the report nor add an answer.
  engine().reportFileLevelEventsCompleted({12, 999});
  flushExtension();
  ASSERT_EQ(extensionSide->completed().size(), 1u);
  const ExtensionRecorder::Completed answer = extensionSide->completed()[0];
  EXPECT_EQ(answer.metadata.tarnelNodeMetadata.inodeId, item.toIpc());
  EXPECT_EQ(answer.metadata.systemId, "sys-a");
  EXPECT_EQ(answer.instanceId, "instance-1");
  // Both entries ran their bookkeeping (create and edit each give the folder a new anchor); the
  // folder they both changed is signalled once.
  EXPECT_EQ(syncAnchor(folder), anchor + 2);
  EXPECT_EQ(domain->signalled(), (std::vector<std::uint64_t>{folder->getInodeId().get()}));
  EXPECT_EQ(states(item), (std::vector<std::string>{"11:1/1", "12:1/1"}));
  EXPECT_EQ(logs.count("fles : 12, 999"), 1);
  EXPECT_EQ(logs.count("All Fles Processed for InodeId: " + std::to_string(item.get())), 1);

  // Named again: answered again, nothing redone.
  engine().reportFileLevelEventsCompleted({12});
  flushExtension();
  EXPECT_EQ(extensionSide->completed().size(), 2u);
  EXPECT_EQ(syncAnchor(folder), anchor + 2);
  EXPECT_EQ(domain->signals.size(), 1u);
}

TEST_F(FpeEngineIpcReceiverFlesTest, AFolderCreatedByTheExtensionIsAnsweredWhenItsEventsAreProcessed) {
  FpeNodeMetadata request;
  request.__set_inodeId(0);
  request.__set_systemId("sys-new");
  request.__set_type(ItemType::FOLDER);
  request.__set_name("New");
  request.__set_parentId(static_cast<std::int64_t>(kRoot));
  request.__set_createdAtTimestamp(1000);
  request.__set_modifiedAtTimestamp(2000);
  // The extension's own receiver creates the folder here, so the mapping rows, the operation and
  // the instance id come from its code and not from mapEvent() and recordOperation(). An empty
  // completion means the answer is left to the engine's receiver.
  const auto [inode, completion] = extension().localDataManager->itemCreated(request);
  ASSERT_TRUE(inode.has_value());
  ASSERT_FALSE(completion.has_value()) << "answered before the sync application processed the events";
  // The event ids are assigned during the creation, so they are read back from the rows.
  std::vector<std::int64_t> events;
  for (const ItemChangeFleMappingEntry& entry : rows(*inode)) {
    events.push_back(entry.fleEventId);
  }
  ASSERT_FALSE(events.empty());

  engine().reportFileLevelEventsCompleted(events);
  flushExtension();
  ASSERT_EQ(extensionSide->completed().size(), 1u);
  EXPECT_EQ(extensionSide->completed()[0].metadata.tarnelNodeMetadata.inodeId, inode->toIpc());
  EXPECT_EQ(extensionSide->completed()[0].metadata.tarnelNodeMetadata.name, "New");
  EXPECT_EQ(extensionSide->completed()[0].metadata.systemId, "sys-new");
  EXPECT_EQ(extensionSide->completed()[0].instanceId, "instance");
  // The parent of the new folder must be signalled first; whatever follows is left open.
  EXPECT_EQ(domain->signalled().front(), kRoot);
  for (const ItemChangeFleMappingEntry& entry : rows(*inode)) {
    EXPECT_TRUE(entry.processingDone) << entry.fleEventId;
  }
}

TEST_F(FpeEngineIpcReceiverFlesTest, AnItemWhoseNodeIsGoneIsAnsweredByItsSystemIdOrElseByItsInode) {
  // No node exists for these three inodes, so each takes a different way through the completion:
  // 900 has a system id, 901 has an operation without one, and 902 has no recorded operation and
  // ends in a log line.
  const InodeId withSystemId(std::uint64_t{900});
  const InodeId withoutSystemId(std::uint64_t{901});
  const InodeId unrecorded(std::uint64_t{902});
  mapEvent(withSystemId, 21, withSystemId, FleOperationType::Create);
  recordOperation(withSystemId, FpeOperationType::Create, "sys-gone", "instance-a");
  // The old parent exists here, yet the missing node alone rules out bookkeeping and a signal,
  // because the operation is not a removal.
  mapEvent(withoutSystemId, 22, withoutSystemId, FleOperationType::Move, InodeId(kRoot));
  recordOperation(withoutSystemId, FpeOperationType::RenameOrMove, std::nullopt, "instance-b");
  mapEvent(unrecorded, 23, unrecorded, FleOperationType::Edit);

  engine().reportFileLevelEventsCompleted({21, 22, 23});
  flushExtension();
  // The answers come in ascending inode order, as the receiver gathers completed items in an
  // ordered set.
  EXPECT_EQ(extensionSide->notFound(),
            (std::vector<std::string>{"system sys-gone instance-a", "inode 901 instance-b"}));
  EXPECT_TRUE(extensionSide->completed().empty());
  EXPECT_EQ(logs.count("No last operation found for the inodeId: 902"), 1);
  // A create, move or edit of a node that is gone only marks its entry done.
  EXPECT_TRUE(domain->signals.empty());
  // The rows are closed even though nothing was booked, so a repeated report finds no open work in
  // them.
  EXPECT_EQ(states(withSystemId), std::vector<std::string>{"21:1/1"});
  EXPECT_EQ(states(withoutSystemId), std::vector<std::string>{"22:1/1"});
}

TEST_F(FpeEngineIpcReceiverFlesTest, AnExtensionDeletionRunsItsBookkeepingButIsNotAnswered) {
  const FSFolderPtr folder = extension().addFolder("Old");
  extension().addFile("inner.txt", folder);
  const InodeId item = folder->getInodeId();
  const FSNodePtr root = extension().parentOr(nullptr);
  ASSERT_TRUE(extension().localDataManager->itemDeleted(item, true).has_value());
  std::vector<std::int64_t> events;
  for (const ItemChangeFleMappingEntry& entry : rows(item)) {
    events.push_back(entry.fleEventId);
  }
  // The rows of the deleted folder cover more than one event, so the deletion counts as complete
  // only when all of them are reported.
  ASSERT_GE(events.size(), 2u);
  const std::uint64_t anchor = syncAnchor(root);

  engine().reportFileLevelEventsCompleted(events);
  flushExtension();
  // For a recorded deletion the receiver returns before it looks for a node, so neither kind of
  // answer may appear.
  EXPECT_TRUE(extensionSide->completed().empty());
  EXPECT_TRUE(extensionSide->notFound().empty());
  // The removals ran although their nodes are gone: the root lost its child.
  EXPECT_GT(syncAnchor(root), anchor);
  const std::vector<std::uint64_t> signalled = domain->signalled();
  EXPECT_NE(std::find(signalled.begin(), signalled.end(), kRoot), signalled.end());
  for (const ItemChangeFleMappingEntry& entry : rows(item)) {
    EXPECT_TRUE(entry.processingDone) << entry.fleEventId;
  }
}

TEST_F(FpeEngineIpcReceiverFlesTest, EveryKindOfMoveSignalsTheOldAndTheNewFolder) {
  // The three event types are all handled as a move, so they must give the same signals and
  // anchors.
  for (const FleOperationType type :
       {FleOperationType::Move, FleOperationType::BecameIgnored, FleOperationType::BecameNotIgnored}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string suffix = std::to_string(static_cast<int>(type));
    const FSFolderPtr from = extension().addFolder("from" + suffix);
    const FSFolderPtr to = extension().addFolder("to" + suffix);
    const FSFilePtr file = extension().addFile("moved.txt", to);
    const InodeId item = file->getInodeId();
    // Adding the type to 100 gives each round its own event id, and the new folders and file keep
    // the rounds apart. The file already lies in `to`, as the node is expected to be in its new
    // place when the report arrives.
    mapEvent(item, 100 + static_cast<int>(type), item, type, from->getInodeId());
    recordOperation(item, FpeOperationType::RenameOrMove, std::nullopt);
    const std::uint64_t fromAnchor = syncAnchor(from);
    const std::uint64_t toAnchor = syncAnchor(to);
    // Leaves just the signals of the coming report, so the comparison can be exact.
    domain->signals.clear();

    engine().reportFileLevelEventsCompleted({100 + static_cast<int>(type)});
    EXPECT_EQ(domain->signalled(),
              (std::vector<std::uint64_t>{from->getInodeId().get(), to->getInodeId().get()}));
    // One step in each folder: the old parent named in the row is booked as well as the current
    // one.
    EXPECT_EQ(syncAnchor(from), fromAnchor + 1);
    EXPECT_EQ(syncAnchor(to), toAnchor + 1);
  }
}

TEST_F(FpeEngineIpcReceiverFlesTest, SignalsFollowTheOrderOfProcessingNotOfTheReport) {
  const FSFolderPtr first = extension().addFolder("first");
  const FSFolderPtr second = extension().addFolder("second");
  const FSFilePtr early = extension().addFile("early.txt", first);
  const FSFilePtr late = extension().addFile("late.txt", second);
  // Guards the premise of the test: the expected order is by ascending inode, while the report
  // below names the later item's event first.
  ASSERT_LT(early->getInodeId(), late->getInodeId());
  mapEvent(early->getInodeId(), 31, early->getInodeId(), FleOperationType::Edit);
  mapEvent(late->getInodeId(), 32, late->getInodeId(), FleOperationType::Create);
  recordOperation(early->getInodeId(), FpeOperationType::Edit, std::nullopt);
  recordOperation(late->getInodeId(), FpeOperationType::Create, "sys-late");

  engine().reportFileLevelEventsCompleted({32, 31});
  EXPECT_EQ(domain->signalled(),
            (std::vector<std::uint64_t>{first->getInodeId().get(), second->getInodeId().get()}));
  flushExtension();
  ASSERT_EQ(extensionSide->completed().size(), 2u);
  EXPECT_EQ(extensionSide->completed()[0].metadata.tarnelNodeMetadata.inodeId, early->getInodeId().toIpc());
  // The operation was recorded without a system id, so the field must stay unset and not be sent
  // as an empty text.
  EXPECT_FALSE(extensionSide->completed()[0].metadata.__isset.systemId);
  EXPECT_EQ(extensionSide->completed()[1].metadata.tarnelNodeMetadata.inodeId, late->getInodeId().toIpc());
}

// The flag says whether the extension must fetch the content again: only when the operation
// touched content and the content last changed remotely.
TEST_F(FpeEngineIpcReceiverFlesTest, TheContentChangedFlagIsTheRemoteContentFlagOfContentOperationsOnFiles) {
  struct Case {
    FpeOperationType type;
    bool folder;
    bool remote;
    bool expected;
  };
  // The first three rows are content operations on files with remote content and give true. Each
  // other row fails one condition: the content is not remote, the operation is a plain move, or
  // the node is a folder. The remote value of the folder row is never applied.
  const Case cases[] = {
      {FpeOperationType::Create, false, true, true},
      {FpeOperationType::Edit, false, true, true},
      {FpeOperationType::EditWithRenameOrMove, false, true, true},
      {FpeOperationType::Edit, false, false, false},
      {FpeOperationType::RenameOrMove, false, true, false},
      {FpeOperationType::Create, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    FSNodePtr node;
    if (c.folder) {
      node = extension().addFolder("f" + std::to_string(n));
    } else {
      FSFilePtr file = extension().addFile("f" + std::to_string(n));
      // The lock ends with this block, before mapEvent() takes the same mutex.
      CheckableMutexLock lock(engineMutex);
      file->setIsLastContentChangeRemote(c.remote);
      node = file;
    }
    // The event is an edit in all cases, so a differing flag can only come from the recorded
    // operation, the node kind or the remote mark.
    mapEvent(node->getInodeId(), 40 + n, node->getInodeId(), FleOperationType::Edit);
    recordOperation(node->getInodeId(), c.type, std::nullopt);
    engine().reportFileLevelEventsCompleted({40 + n});
    flushExtension();
    // Answers pile up over the cases: after case n there are n + 1, and the last one belongs to
    // the current case.
    ASSERT_EQ(extensionSide->completed().size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(extensionSide->completed().back().contentChanged, c.expected);
    ++n;
  }
}

TEST_F(FpeEngineIpcReceiverFlesTest, UploadProgressReachesTheExtensionWithTheRecordedSystemId) {
  const FSFilePtr created = extension().addFile("created.txt");
  const FSFilePtr edited = extension().addFile("edited.txt");
  recordOperation(created->getInodeId(), FpeOperationType::Create, "sys-up");
  recordOperation(edited->getInodeId(), FpeOperationType::Edit, std::nullopt);

  engine().reportUploadProgress(created->getInodeId().toIpc(), 42);
  // The progress is passed on unchanged, negative values included.
  engine().reportUploadProgress(edited->getInodeId().toIpc(), -1);
  // No node and no recorded operation exist for 777. The report is forwarded all the same, because
  // the receiver looks up the system id and not the node.
  engine().reportUploadProgress(777, 100);
  flushExtension();
  const auto progress = extensionSide->progress();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].first.inodeId, created->getInodeId().toIpc());
  EXPECT_EQ(progress[0].first.systemId, "sys-up");
  EXPECT_EQ(progress[0].second, 42);
  EXPECT_FALSE(progress[1].first.__isset.systemId);
  EXPECT_EQ(progress[1].second, -1);
  EXPECT_EQ(progress[2].first.inodeId, 777);
  EXPECT_FALSE(progress[2].first.__isset.systemId);
  EXPECT_EQ(logs.count("Updating upload progress for inode: 777"), 1);
}

TEST_F(FpeEngineIpcReceiverFlesTest, ZipRepliesArePassedOnAndTheBaseRefusesWhatOnlyThisReceiverServes) {
  engine().zipFolderContentsResponse(3, ZipUnzipErrorReason::NOT_FOUND, "hash");
  engine().unzipPackageResponse(4, ZipUnzipErrorReason::OUT_OF_DISK_SPACE);
  flushExtension();
  EXPECT_EQ(extensionSide->zipReplies(), (std::vector<std::string>{"zip 3 2 hash", "unzip 4 3"}));

  BaseEngineIpcReceiver& base = engine();
  // The qualified names bypass the virtual overrides and reach the base's own versions on the same
  // object.
  const std::vector<std::function<void()>> refused = {
      [&] { base.BaseEngineIpcReceiver::reportFileLevelEventsCompleted({1}); },
      [&] { base.BaseEngineIpcReceiver::reportFileLevelEventSuccessfullyCompleted({1}); },
      [&] { base.BaseEngineIpcReceiver::unzipPackageResponse(1, ZipUnzipErrorReason::NONE); },
      [&] { base.BaseEngineIpcReceiver::zipFolderContentsResponse(1, ZipUnzipErrorReason::NONE, ""); },
  };
  for (const auto& call : refused) {
    try {
      call();
      ADD_FAILURE() << "the base served a call of the File Provider receiver";
    } catch (const FSOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::NOT_IMPLEMENTED);
    }
  }
  EXPECT_EQ(logs.count("Not implemented"), 3);
  // The base shows no progress.
  base.BaseEngineIpcReceiver::reportUploadProgress(1, 1);
}

TEST_F(FpeEngineIpcReceiverFlesTest, OnlyTheSuccessOfTheLatestStartedUploadCleansTheFile) {
  const FSFilePtr file = extension().addFile("up.txt");
  const std::int64_t inode = file->getInodeId().toIpc();
  {
    CheckableMutexLock lock(engineMutex);
    // The file starts both dirty and marked as a conflict copy, so the test can follow the two
    // marks separately.
    cache->markCacheFileDirty(*file);
    file->setConflictCopy(true);
  }
  const auto dirty = [&] {
    CheckableMutexLock lock(engineMutex);
    return cache->hasDirtyData(*file);
  };

  EXPECT_TRUE(engine().reportUploadStarting(5, inode));
  EXPECT_TRUE(engine().reportUploadStarting(7, inode));
  // Request 7 has replaced 5 as the latest start for this inode, so this success may be about
  // older contents. Cleaning the file now could lose track of an edit that is not uploaded yet.
  engine().reportUploadSucceeded(5, inode);
  EXPECT_TRUE(dirty());
  {
    CheckableMutexLock lock(engineMutex);
    // The conflict mark is gone while the file is still dirty: it does not wait for the success of
    // the latest request.
    EXPECT_FALSE(file->isConflictCopy());
  }
  engine().reportUploadSucceeded(7, inode);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(logs.count("inodeId: " + std::to_string(inode) + ", requestId: 7"), 2);
}

TEST_F(FpeEngineIpcReceiverFlesTest, UploadStartingForAnUnknownItemStillAnswersSuccess) {
  // A failure while handling the start is logged and not thrown, and the caller still gets true.
  EXPECT_TRUE(engine().reportUploadStarting(1, 4040));
  EXPECT_EQ(logs.count("Error handling reportUploadStarting: "), 1);
  // The success report fails as any handler does (the one-way processor drops it).
  try {
    engine().reportUploadSucceeded(1, 4040);
    ADD_FAILURE() << "an unknown item's upload succeeded";
  } catch (const FSOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
  }
}

TEST_F(FpeEngineIpcReceiverFlesTest, FlesProcessedForgetsTheStoredEventsUpToThePosition) {
  {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    for (std::int64_t id = 1; id <= 4; ++id) {
      FileLevelEvent event;
      event.__set_eventId(id);
      database->insert(event);
    }
    transactions.commit();
  }
  const auto stored = [&] {
    CheckableMutexLock lock(engineMutex);
    return dbtest::scalar(database->connection(), "SELECT group_concat(eventId) FROM fles ORDER BY eventId");
  };
  // The position lies below all stored ids, so nothing may be removed.
  engine().reportFlesProcessed(-1);
  EXPECT_EQ(stored(), "1,2,3,4");
  // The position is inclusive: 2 removes events 1 and 2 and keeps 3 and 4.
  engine().reportFlesProcessed(2);
  EXPECT_EQ(stored(), "3,4");
  EXPECT_EQ(logs.count("Removing FLEs from DB with streamPosition of 2 or lower."), 1);
}

}  // namespace
}  // namespace kiv
