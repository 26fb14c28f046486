// Item creation through the File Provider local data manager over a real tarnelfs.db, the real
// content cache and tree: the end-to-end cases run the stand-in sync application and the
// stand-in extension as real processes behind the real senders; the merge cases answer the
// checksum calls from a double.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fpe_tarnel_types.h"
#include "shared/logging/logcapture.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/ipc/synctestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using nlohmann::json;

// Forty characters, the length of a SHA-1 in hex. The test of badly sized checksums uses 39 and 41
// as the near misses.
constexpr char kSha1[] = "0123456789abcdef0123456789abcdef01234567";

// The sync application's answers to the checksum calls, scripted; the conflict notifications and
// the events it is sent, kept.
class ChecksumIpcSender : public test::EventAndMetricRecordingIpcSender {
 public:
  // The item asked about is ignored: the same scripted answer serves every inode, so tests may
  // pass ids that are not in the tree. An empty optional stands for a cloud checksum that is not
  // known.
  std::optional<std::string> getKivItemChecksum(InodeId, ItemType::type) override {
    ++checksumCalls;
    return remoteChecksum;
  }
  // The real answer arrives later through receiveNormalizedPackageChecksum(). Here the callback
  // may deliver it before this call returns, and with no callback set the request stays
  // unanswered, which is how a timeout is provoked.
  void getNormalizedPackageChecksumAsync(InodeId, std::int64_t requestId) override {
    // Held while the callback runs, so a callback must not request another normalized checksum
    // from this sender: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(mutex);
    normalizedRequests.push_back(requestId);
    if (onNormalizedRequest) {
      onNormalizedRequest(requestId);
    }
  }
  void sendConflictFsChangeNotification(const ConflictFsNotification& notification) override {
    conflicts.push_back(notification);
  }
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata&, bool) override { return {}; }
  void notifyMarkForOffline(std::int64_t, ItemType::type, bool) override {}

  std::optional<std::string> remoteChecksum;
  int checksumCalls = 0;
  std::mutex mutex;  // guards normalizedRequests
  std::vector<std::int64_t> normalizedRequests;
  std::function<void(std::int64_t)> onNormalizedRequest;
  std::vector<ConflictFsNotification> conflicts;
};

// The manager with tombstones whose age the test sets.
class TestManager : public FpeLocalDataManager {
 public:
  using FpeLocalDataManager::FpeLocalDataManager;
  // Moves the recording time back instead of sleeping, so expiry can be tested at once. The path
  // must have a tombstone, otherwise at() throws.
  void age(const std::string& path, std::chrono::seconds by) { mfoTombstones_.at(path).recordedAt -= by; }
  std::size_t tombstones() const { return mfoTombstones_.size(); }
};

// The manager as the engine builds it over the real cache, tree and database; the engine mutex
// is free between calls.
// The sync application's side of the engine as far as creations need it: a scheduler that
// records requests.
struct RecordingSyncSide {
  test::IdleProcessAggregator processes;
  test::RecordingDownloader downloader;
};

// Bases are constructed in the order listed. FpeLocalDataManagerParts receives the downloader and
// process aggregator of RecordingSyncSide, and both initializers below read `dir`, so reordering
// the bases would hand out objects that do not exist yet.
struct ManagerFixture : test::LocalDataFolders,
                        test::FpeCacheSurroundings,
                        RecordingSyncSide,
                        test::FpeLocalDataManagerParts {
  explicit ManagerFixture(IpcSender& ipc)
      : FpeCacheSurroundings(fs::path(dir.path().string())),
        FpeLocalDataManagerParts(*this, fs::path(dir.path().string()), ipc, downloader, processes) {
    // The directory must exist before a test calls content(), which writes into it, and the domain
    // must know it because creations with a content path elsewhere are refused.
    fs::create_directories(temporaryDirectory());
    domain.setTemporaryDirectory(temporaryDirectory());
    manager = makeManager<TestManager>();
  }
  // The manager goes first, while the bases that hold its cache, tree and database are still
  // alive.
  ~ManagerFixture() { manager.reset(); }

  fs::path temporaryDirectory() const { return fs::path((dir.path() / "tmp").string()); }
  bool logged(const std::string& part) const {
    for (const auto& record : log.records()) {
      if (record.text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The extension's content file of a new item.
  fs::path content(const std::string& name, const std::string& contents) {
    // The path depends on the name alone, so a second call with the same name overwrites the first
    // file. remoteFile() adds its own prefix to keep its content apart from that of a request for
    // the same name.
    const fs::path path = temporaryDirectory() / ("content-" + name);
    test::writeFile(path, contents);
    return path;
  }
  // Also writes the content file, so each call has an effect on the disk. The system id is derived
  // from the name by default: two requests with the same name then describe the same extension
  // item, and a test that wants a different item must pass its own id. Parent 2 is the root
  // folder.
  FpeNodeMetadata fileRequest(const std::string& name, const std::string& contents,
                              InodeId parent = InodeId(2), const std::string& systemId = "") {
    FpeNodeMetadata request;
    // Zero marks an item that has no inode yet; itemCreated() returns the one it gets.
    request.__set_inodeId(0);
    request.__set_systemId(systemId.empty() ? "sys-" + name : systemId);
    request.__set_type(ItemType::FILE);
    request.__set_name(name);
    request.__set_parentId(parent.toIpc());
    request.__set_createdAtTimestamp(1000);
    request.__set_modifiedAtTimestamp(2000);
    request.__set_size(static_cast<std::int64_t>(contents.size()));
    request.__set_contentPath(content(name, contents).string());
    return request;
  }
  // Carries neither size nor content path. As with files, the system id follows from the name.
  FpeNodeMetadata folderRequest(const std::string& name, InodeId parent = InodeId(2)) {
    FpeNodeMetadata request;
    request.__set_inodeId(0);
    request.__set_systemId("sys-" + name);
    request.__set_type(ItemType::FOLDER);
    request.__set_name(name);
    request.__set_parentId(parent.toIpc());
    request.__set_createdAtTimestamp(1000);
    request.__set_modifiedAtTimestamp(2000);
    return request;
  }

  // For creations that must succeed. The completion is dropped, and a missing inode fails the test
  // but still returns a default id so that the test can run on.
  InodeId create(const FpeNodeMetadata& request) {
    const auto [inode, completion] = manager->itemCreated(request);
    EXPECT_TRUE(inode);
    return inode.value_or(InodeId());
  }

  // A file that came from the cloud, with complete contents and its rows.
  FSFilePtr remoteFile(const FSFolderPtr& parent, const std::string& name, const std::string& contents) {
    // Taken before the transaction object below, so the unit of work is destroyed first, with the
    // engine mutex still held.
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(parent, name, {});
    cache->createCacheFile(*file, content("remote-" + name, contents), contents.size(), false);
    // The two flags make the file look changed and named by the cloud. A creation over such a file
    // can merge or become a conflict copy, whereas a creation over an item made locally is refused
    // with ITEM_NAME_IN_USE.
    file->setIsLastContentChangeRemote(true);
    file->setIsLastRenameOrMoveRemote(true);
    TransactionsOnThread transactions(*database);
    handler->handleNodeAdded(file, false, boost::none);
    transactions.commit();
    return file;
  }
  // Adds the folder and its rows directly, without going through itemCreated(), and leaves the
  // remote flags as the tree set them.
  FSFolderPtr storedFolder(const FSFolderPtr& parent, const std::string& name) {
    CheckableMutexLock lock(engineMutex);
    const FSFolderPtr folder = tree->addFolder(parent, name, {});
    TransactionsOnThread transactions(*database);
    handler->handleNodeAdded(folder, false, boost::none);
    transactions.commit();
    return folder;
  }
  FSFolderPtr root() { return tree->getFileTree().getRootFolder(); }
  // Gives an empty pointer when nothing is at the path. It takes the engine mutex itself, so
  // callers must not be holding it.
  FSNodePtr nodeAt(const std::string& path) {
    CheckableMutexLock lock(engineMutex);
    return tree->maybeGetNode(fs::path(path));
  }
  // Reads the file at the path the cache gives for the inode, so it shows what was really stored
  // there. The inode must belong to a file in the tree.
  std::optional<std::string> cachedData(InodeId inode) {
    CheckableMutexLock lock(engineMutex);
    return test::readFile(cache->getCacheFilePath(*tree->getFile(inode)));
  }

  std::unique_ptr<TestManager> manager;
};

// --- End to end, with both stand-ins as processes ---

class ItemCreatedEndToEndTest : public ::testing::Test, protected test::StandInPeers {
 protected:
  // The order is fixed: the peers need the fixture's container and sender, and the engine IPC
  // needs its exit signal and mutex.
  void SetUp() override {
    fixture = std::make_unique<ManagerFixture>(ipcSender);
    ASSERT_NO_FATAL_FAILURE(startPeers(fixture->container, *fixture->fpeSender));
    ipcManager = test::startIdleEngineIpc(ipcSender, fixture->exitSignal, fixture->engineMutex);
  }
  // The IPC manager was started with the fixture's exit signal and engine mutex, so it goes before
  // the fixture. The peer processes are dropped last, once nothing on the engine side can still
  // call them.
  void TearDown() override {
    ipcManager.reset();
    fixture.reset();
    extension.reset();
    syncPeer.reset();
  }

  std::optional<json> syncCall(const std::string& method) {
    return syncPeer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", method}});
  }

  // Must be declared before ipcSender, which is built from it. The fixture has an exit signal too,
  // but it exists only from SetUp() on, and the fixture itself needs the sender.
  ExitSignal senderExit;
  IpcSenderImpl ipcSender{senderExit};
  std::unique_ptr<ManagerFixture> fixture;
  std::unique_ptr<EngineIpcManager> ipcManager;
};

// Follows one creation through each place it must reach: the disk, the cache, the tree, the
// database and, last, the other process.
TEST_F(ItemCreatedEndToEndTest, ANewFileMovesItsContentIntoTheCacheAndQueuesItsCreateEvent) {
  const FpeNodeMetadata request = fixture->fileRequest("report.txt", "hello world");
  const auto [inode, completion] = fixture->manager->itemCreated(request);
  ASSERT_TRUE(inode);
  // The Create event waits for the sync application: the completion comes when it is processed.
  EXPECT_FALSE(completion);
  // The content is moved, not copied: the extension's file is gone once the call returns.
  EXPECT_FALSE(fs::exists(request.contentPath));
  EXPECT_EQ(fixture->cachedData(*inode), "hello world");
  const FSNodePtr node = fixture->nodeAt("/report.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->getInodeId(), *inode);
  EXPECT_EQ(node->getCreatedAtTimestamp().time_since_epoch(), std::chrono::seconds(1000));
  EXPECT_EQ(node->getModifiedAtTimestamp().time_since_epoch(), std::chrono::seconds(2000));
  {
    // The block limits the lock to the cache and database checks, so the engine mutex is free
    // again while the test waits for the event.
    CheckableMutexLock lock(fixture->engineMutex);
    // Dirty means that the cache holds contents which still have to reach the cloud.
    EXPECT_TRUE(fixture->cache->getCacheFile(*fixture->tree->getFile(*inode)).hasDirtyData());
    // The row is looked up by the extension's system id and holds the inode, the parent and the
    // name, in that order.
    const auto row = fixture->database->maybeGetCreateItemTrackerRow("sys-report.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<0>(*row), *inode);
    EXPECT_EQ(std::get<1>(*row), InodeId(2));
    EXPECT_EQ(std::get<2>(*row), "report.txt");
  }
  // The event comes from another process, so it is waited for rather than read once.
  const auto event = syncCall("newEvent");
  ASSERT_TRUE(event) << syncPeer->transcript();
  const json& fle = (*event)["args"]["event"];
  EXPECT_EQ(fle["newNode"]["inodeId"], inode->toIpc()) << fle.dump();
  EXPECT_EQ(fle["newNode"]["name"], "report.txt") << fle.dump();
  // The sync application learns when the user last changed the file.
  EXPECT_EQ(fle["newNode"]["modifiedAtTimestamp"], 2000) << fle.dump();
}

// The new item is empty and has its own system id, so there is nothing to merge by. The cloud's
// file keeps the name and the new item takes the suffixed one, \"plan (conflict).txt\".
TEST_F(ItemCreatedEndToEndTest, ACreationOverARemotelyChangedFileBecomesAConflictCopy) {
  fixture->manager->setConflictCopyNameSuffix("conflict");
  const FSFilePtr existing = fixture->remoteFile(fixture->root(), "plan.txt", "remote contents");
  // A different item of the extension: no creation record names the existing file.
  FpeNodeMetadata request = fixture->fileRequest("plan.txt", "");
  request.__set_size(0);
  const InodeId inode = fixture->create(request);
  EXPECT_NE(inode, existing->getInodeId());
  const FSNodePtr copy = fixture->nodeAt("/plan (conflict).txt");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getInodeId(), inode);
  // The creation record keeps the name the extension sent.
  {
    CheckableMutexLock lock(fixture->engineMutex);
    const auto row = fixture->database->maybeGetCreateItemTrackerRow("sys-plan.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<2>(*row), "plan.txt");
  }
  // The sync application must hear of the rename as well, with both names, since the item now
  // differs from what the extension asked for.
  const auto notification = syncCall("sendConflictFsChangeNotification");
  ASSERT_TRUE(notification) << syncPeer->transcript();
  EXPECT_TRUE(thriftjson::hasFields(
      (*notification)["args"]["notification"],
      {{"oldName", "plan.txt"}, {"newName", "plan (conflict).txt"}, {"resolution", "RENAME"}}))
      << notification->dump();
}

TEST_F(ItemCreatedEndToEndTest, ADatalessReimportOfAKnownItemIsReportedCompleteAtOnce) {
  const FSFilePtr existing = fixture->remoteFile(fixture->root(), "known.txt", "remote");
  // Filled by hand because fileRequest() would attach a content file, and the case is about an
  // item that arrives without one.
  FpeNodeMetadata request;
  request.__set_inodeId(0);
  request.__set_systemId("sys-known");
  request.__set_type(ItemType::FILE);
  request.__set_name("known.txt");
  request.__set_parentId(2);
  // Six is the length of \"remote\", so the request agrees with the file already in the tree.
  request.__set_size(6);
  request.__set_mayAlreadyExist(true);
  const auto [inode, completion] = fixture->manager->itemCreated(request);
  EXPECT_EQ(inode, existing->getInodeId());
  // Merging with a known item leaves nothing to wait for, so the completion is returned directly,
  // unlike for a new file.
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->inodeId, existing->getInodeId());
  EXPECT_EQ(completion->parentInodeId, InodeId(2));
  // The extension must also be told through its own channel, with the system id it sent and no
  // request to fetch content.
  const auto report = extension->nextCall();
  ASSERT_TRUE(report) << extension->transcript();
  EXPECT_EQ((*report)["method"], "reportOperationCompleted");
  EXPECT_EQ((*report)["args"]["nodeMetadata"]["tarnelNodeMetadata"]["inodeId"],
            existing->getInodeId().toIpc());
  EXPECT_EQ((*report)["args"]["nodeMetadata"]["systemId"], "sys-known");
  EXPECT_EQ((*report)["args"]["shouldFetchContent"], false);
  EXPECT_TRUE(syncCall("iconAndMenuForNodeMetadata")) << syncPeer->transcript();
}

// --- Merge checks and refusals, with the checksum answers scripted ---

class ItemCreatedTest : public ::testing::Test {
 protected:
  // Declared before the fixture, which is built with a reference to it and must be destroyed
  // first.
  ChecksumIpcSender ipc;
  ManagerFixture f{ipc};
};

// kSha1 is a made-up value and not the digest of the contents, so the merge rests on the request's
// checksum and the cloud's answer being equal, not on hashing the bytes.
TEST_F(ItemCreatedTest, AReimportWhoseChecksumMatchesTheCloudMergesWithTheKnownFile) {
  const FSFilePtr existing = f.remoteFile(f.root(), "photo.jpg", "same bytes");
  ipc.remoteChecksum = kSha1;
  FpeNodeMetadata request = f.fileRequest("photo.jpg", "same bytes");
  request.__set_mayAlreadyExist(true);
  request.__set_checksum(kSha1);
  const auto [inode, completion] = f.manager->itemCreated(request);
  EXPECT_EQ(inode, existing->getInodeId());
  EXPECT_TRUE(completion);
  EXPECT_EQ(ipc.checksumCalls, 1);
  EXPECT_EQ(ipc.metricsNamed("FPE_MATCHING_CONTENT_CONFLICT_COPY_AVOIDED").size(), 1u);
  EXPECT_TRUE(ipc.conflicts.empty());
  // Taken only now because itemCreated() has to be called with the engine mutex free.
  CheckableMutexLock lock(f.engineMutex);
  // One child means that neither a second file nor a conflict copy was added.
  EXPECT_EQ(f.root()->getChildrenCount(), 1u);
}

TEST_F(ItemCreatedTest, ACreationOverAFileWithContentAndNoChecksumAsksForAChecksum) {
  f.remoteFile(f.root(), "doc.txt", "cached contents");
  const FpeNodeMetadata request = f.fileRequest("doc.txt", "new contents");
  EXPECT_THROW(f.manager->itemCreated(request), FpeCreationThatCanMergeWithPreviousNodeException);
  // The missing checksum is noticed before the cloud is asked, so no call is spent on a comparison
  // that cannot be made.
  EXPECT_EQ(ipc.checksumCalls, 0);
  // The extension is told to retry with a checksum.
  try {
    // The translation works on the exception being handled, so it has to run inside a catch block.
    // What it throws then leaves that block and is caught by the outer one.
    try {
      f.manager->itemCreated(request);
    } catch (...) {
      translateCurrentExceptionToIPCException(__LINE__, "itemCreated");
    }
  } catch (const FpeOperationException& exception) {
    EXPECT_EQ(exception.errorCode, FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1);
  }
  // The content file stays because the retry will need it.
  EXPECT_TRUE(fs::exists(request.contentPath));
}

TEST_F(ItemCreatedTest, AReimportWithoutAValidLookingChecksumIsNotCompared) {
  f.remoteFile(f.root(), "a.txt", "remote");
  // One character too short and one too long for a SHA-1 in hex.
  for (const std::string& checksum : {std::string(39, 'a'), std::string(41, 'a')}) {
    std::optional<InodeId> inode;
    std::optional<std::uint64_t> version;
    FpeNodeMetadata request = f.fileRequest("a.txt", "local");
    request.__set_mayAlreadyExist(true);
    request.__set_checksum(checksum);
    // The check takes the lock as an argument and expects the caller to hold the engine mutex, so
    // it is called directly under it here.
    CheckableMutexLock lock(f.engineMutex);
    EXPECT_FALSE(
        f.manager->isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(request, inode, version, lock));
    EXPECT_FALSE(inode);
  }
  // The length alone rules these out, before any call to the cloud.
  EXPECT_EQ(ipc.checksumCalls, 0);
}

// The plain cloud checksum is forty times 'f' and differs from the request's, so only the
// normalized answer, which equals kSha1, can make the two match.
TEST_F(ItemCreatedTest, APackageWhoseNormalizedChecksumMatchesMerges) {
  CheckableMutexLock lock(f.engineMutex);
  FpeNodeMetadata request = f.fileRequest("Deck.key", "zipped");
  request.__set_type(ItemType::MAC_PACKAGE);
  request.__set_checksum(kSha1);
  ipc.remoteChecksum = std::string(40, 'f');
  ipc.onNormalizedRequest = [&](std::int64_t requestId) {
    // Answered from another thread, as the sync receiver does, without the engine mutex.
    std::thread([&, requestId] { f.manager->receiveNormalizedPackageChecksum(requestId, kSha1); }).join();
  };
  EXPECT_TRUE(f.manager->compareChecksums(InodeId(40), lock, request));
  // The caller goes on working with the tree, so compareChecksums() must return with the lock
  // held, whatever it did while waiting.
  EXPECT_TRUE(lock.owns_lock());
  // The request is forgotten: a late second answer is only logged.
  f.manager->receiveNormalizedPackageChecksum(ipc.normalizedRequests.at(0), kSha1);
  // The number is the request id: this was the manager's first request.
  EXPECT_TRUE(f.logged("Received normalized package checksum for unknown requestId: 1"));
}

TEST_F(ItemCreatedTest, APackageWithoutANormalizedAnswerIsRetriedLaterWhenTheCloudChecksumWasKnown) {
  // No callback is set, so no answer will come; one millisecond keeps the test from waiting out
  // the normal limit.
  f.manager->setNormalizedChecksumTimeout(std::chrono::milliseconds(1));
  CheckableMutexLock lock(f.engineMutex);
  FpeNodeMetadata request = f.fileRequest("Deck.key", "zipped");
  request.__set_type(ItemType::MAC_PACKAGE);
  request.__set_checksum(kSha1);
  ipc.remoteChecksum = std::string(40, 'f');
  // The plain checksums differ, but packages can differ in packing alone. With a known cloud
  // checksum and no normalized one the question stays open, so the result is an exception rather
  // than a false that would lead to a conflict copy.
  EXPECT_THROW(f.manager->compareChecksums(InodeId(40), lock, request),
               FpeNormalizedChecksumUnavailableException);
  // The lock must be held again even when the call leaves by an exception.
  EXPECT_TRUE(lock.owns_lock());
  // An empty answer counts as none; without a cloud checksum there is simply no merge.
  ipc.remoteChecksum.reset();
  // Answers on the calling thread this time, inside the request call itself.
  ipc.onNormalizedRequest = [&](std::int64_t requestId) {
    f.manager->receiveNormalizedPackageChecksum(requestId, "");
  };
  EXPECT_FALSE(f.manager->compareChecksums(InodeId(40), lock, request));
}

// The two requests share the system id \"sys-1\" but not the name, which shows that the item is
// recognized by the id. The second is empty, so returning the first inode loses no content.
TEST_F(ItemCreatedTest, ASecondEmptyCreationOfTheSameItemReturnsTheFirstInode) {
  const InodeId first = f.create(f.fileRequest("empty.txt", "x", InodeId(2), "sys-1"));
  FpeNodeMetadata again = f.fileRequest("empty-again.txt", "", InodeId(2), "sys-1");
  again.__set_size(0);
  const auto [inode, completion] = f.manager->itemCreated(again);
  EXPECT_EQ(inode, first);
  EXPECT_EQ(ipc.metricsNamed("FPE_0_BYTE_CONFLICT_COPY_AVOIDED").size(), 1u);
  // The name of the repeated request is dropped, and no node is made for it.
  EXPECT_FALSE(f.nodeAt("/empty-again.txt"));
}

// The first request makes an item and is counted with its path and inode. The second merges into
// that item, so the count has to stay at 1 although the flag is set again.
TEST_F(ItemCreatedTest, ADeletionConflictIsCountedOnlyWhenTheCreationMadeOrChangedAnItem) {
  FpeNodeMetadata request = f.fileRequest("back.txt", "x", InodeId(2), "sys-back");
  request.__set_deletionConflicted(true);
  const InodeId inode = f.create(request);
  const auto sent = ipc.metricsNamed("FPE_DELETION_CONFLICTED");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].keyValuePairs.at(MetricField::ITEM_NAME), "/back.txt");
  EXPECT_EQ(sent[0].keyValuePairs.at(MetricField::NUMERIC_VALUE), std::to_string(inode.get()));
  // The same item again with empty content merges: nothing is counted.
  FpeNodeMetadata again = f.fileRequest("back.txt", "", InodeId(2), "sys-back");
  again.__set_size(0);
  again.__set_deletionConflicted(true);
  EXPECT_EQ(f.create(again), inode);
  EXPECT_EQ(ipc.metricsNamed("FPE_DELETION_CONFLICTED").size(), 1u);
}

// Tries both a file and a folder against a local folder, because the two reach the refusal through
// different merge checks.
TEST_F(ItemCreatedTest, ACreationOverALocalItemOfTheSameNameIsRefused) {
  f.create(f.folderRequest("Local"));
  // An empty file is never a merge candidate, and a folder only with remote-wins merging on.
  FpeNodeMetadata file = f.fileRequest("Local", "", InodeId(2), "sys-file");
  file.__set_size(0);
  FpeNodeMetadata folder = f.folderRequest("Local");
  folder.__set_systemId("sys-folder");
  for (const FpeNodeMetadata& request : {file, folder}) {
    try {
      f.manager->itemCreated(request);
      // Reached when the call returns normally. Without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "no refusal";
    } catch (const FpeOperationException& exception) {
      EXPECT_EQ(exception.errorCode, FSErrorCode::ITEM_NAME_IN_USE);
      // The exception carries the item that holds the name, so the extension can be told what it
      // collided with.
      EXPECT_EQ(exception.item.tarnelNodeMetadata.name, "Local");
    }
  }
  CheckableMutexLock lock(f.engineMutex);
  EXPECT_EQ(f.root()->getChildrenCount(), 1u);
}

// Asks the same question three ways: a nested folder with the switch off, the same folder with it
// on, and a folder directly under the root with it on. Only the second merges.
TEST_F(ItemCreatedTest, AFolderMergesWithAnExistingFolderOnlyWhenTheSwitchIsOnAndNotUnderTheRoot) {
  const FSFolderPtr top = f.storedFolder(f.root(), "Top");
  const FSFolderPtr inner = f.storedFolder(top, "Inner");
  f.storedFolder(f.root(), "Direct");
  std::optional<InodeId> inode;
  {
    // The block releases the engine mutex before itemCreated() is called below.
    CheckableMutexLock lock(f.engineMutex);
    EXPECT_FALSE(f.manager->isCreationThatCanMergeWithExistingFolder(
        f.folderRequest("Inner", top->getInodeId()), inode));
  }
  f.manager->enableFpeRemoteWinsFolderMerging(true);
  const auto [merged, completion] = f.manager->itemCreated(f.folderRequest("Inner", top->getInodeId()));
  EXPECT_EQ(merged, inner->getInodeId());
  CheckableMutexLock lock(f.engineMutex);
  EXPECT_FALSE(f.manager->isCreationThatCanMergeWithExistingFolder(f.folderRequest("Direct"), inode));
  // Still one child: the creation was taken as the existing folder and no second one was added.
  EXPECT_EQ(top->getChildrenCount(), 1u);
}

// Counted in code points as the sync side counts them: 255 is the longest name.
TEST_F(ItemCreatedTest, NamesOf256CodePointsOrMoreAreRefusedAsTheSyncSideRefusesThem) {
  // The name has 255 code points but 510 bytes, so accepting it shows that bytes are not what is
  // counted. Adding \"d\" gives 256 code points in 511 bytes, which is refused.
  std::string e255;
  for (int i = 0; i < 255; ++i) {
    e255 += "\xc3\xa9";  // one code point, two bytes
  }
  const struct {
    std::string name;
    bool file;
    bool valid;
  } cases[] = {
      {std::string(255, 'a'), true, true},   {e255, false, true},       {std::string(256, 'b'), true, false},
      {std::string(256, 'c'), false, false}, {e255 + "d", true, false}, {e255 + "\xc3\xa9", false, false},
  };
  std::size_t created = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Built with a short name because the name also goes into the content file's path, where 255
    // characters plus the prefix could exceed what the file system allows. The index keeps the
    // system ids distinct.
    FpeNodeMetadata request = c.file ? f.fileRequest("short-" + std::to_string(i), "data")
                                     : f.folderRequest("short-" + std::to_string(i));
    request.__set_name(c.name);
    if (c.valid) {
      EXPECT_TRUE(std::get<0>(f.manager->itemCreated(request))) << i;
      ++created;
      continue;
    }
    try {
      f.manager->itemCreated(request);
      ADD_FAILURE() << "accepted case " << i;
    } catch (const FpeOperationException& exception) {
      EXPECT_EQ(exception.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
    }
    // A refused file creation leaves the extension's content where it was; folders have none.
    if (c.file) {
      EXPECT_TRUE(fs::exists(request.contentPath)) << i;
    }
  }
  CheckableMutexLock lock(f.engineMutex);
  // Two of the six cases are valid, so exactly two children are expected, which also shows that
  // the refusals added nothing.
  EXPECT_EQ(f.root()->getChildrenCount(), created);
}

TEST_F(ItemCreatedTest, InvalidNamesAreRefusedBeforeAnythingChanges) {
  // Covers the empty name, the two dot names, names with a slash, an embedded NUL and malformed
  // UTF-8. The explicit length 8 keeps the bytes after the NUL, where the string would otherwise
  // end. The last two are a lead byte without its continuation and a four-byte sequence cut after
  // three bytes.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../escape"),
        std::string("nul\0byte", 8), std::string("caf\xe9"), std::string("\xf0\x9f\x98")}) {
    FpeNodeMetadata request = f.fileRequest("valid", "data");
    request.__set_name(name);
    try {
      f.manager->itemCreated(request);
      ADD_FAILURE() << "accepted " << name;
    } catch (const FpeOperationException& exception) {
      EXPECT_EQ(exception.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
    }
    // The refusal comes before the content is moved, so the extension's file survives.
    EXPECT_TRUE(fs::exists(request.contentPath)) << name;
  }
  CheckableMutexLock lock(f.engineMutex);
  EXPECT_TRUE(f.root()->isEmpty());
}

TEST_F(ItemCreatedTest, AContentPathOutsideTheTemporaryDirectoryIsRefusedAndLeftAlone) {
  const fs::path outside = fs::path(f.dir.path().string()) / "outside.txt";
  test::writeFile(outside, "secret");
  const fs::path link = f.temporaryDirectory() / "link.txt";
  // The link lies inside the temporary directory and its target outside. Refusing it shows that
  // the path's text alone does not decide.
  fs::create_symlink(outside, link);
  for (const fs::path& contentPath : {outside, link}) {
    // The valid path set here is replaced on the next line, so the content path is all that is
    // wrong with the request.
    FpeNodeMetadata request = f.fileRequest("new.txt", "x");
    request.__set_contentPath(contentPath.string());
    EXPECT_THROW(f.manager->itemCreated(request), NodeMissingContentPathException) << contentPath;
    EXPECT_FALSE(f.nodeAt("/new.txt"));
  }
  // Neither the direct path nor the link may lead to the outside file being moved, changed or
  // removed.
  EXPECT_EQ(test::readFile(outside), "secret");
}

TEST_F(ItemCreatedTest, ACreationInAMissingParentRemovesOnlyAContentFileOfTheTemporaryDirectory) {
  const FpeNodeMetadata inside = f.fileRequest("orphan.txt", "x", InodeId(999));
  EXPECT_THROW(f.manager->itemCreated(inside), ParentFolderNotFoundException);
  // Unlike a refused name, a missing parent uses up the content file: it is deleted when it lies
  // in the temporary directory.
  EXPECT_FALSE(fs::exists(inside.contentPath));

  const fs::path outside = fs::path(f.dir.path().string()) / "keep.txt";
  test::writeFile(outside, "keep");
  FpeNodeMetadata request = f.fileRequest("orphan.txt", "x", InodeId(999));
  request.__set_contentPath(outside.string());
  EXPECT_THROW(f.manager->itemCreated(request), ParentFolderNotFoundException);
  // The same failure must not delete a file elsewhere, even though the request names it as its
  // content.
  EXPECT_EQ(test::readFile(outside), "keep");
}

// A missing parent fails just the one creation. A parent that exists but is a file also triggers
// the exit signal, since the tree and the extension then disagree about what the item is.
TEST_F(ItemCreatedTest, ACreationUnderAFileStopsTheEngine) {
  const InodeId parent = f.create(f.fileRequest("plain.txt", "x"));
  EXPECT_THROW(f.manager->itemCreated(f.fileRequest("child.txt", "y", parent)),
               FpeParentTypeNotFolderException);
  EXPECT_TRUE(f.exitSignal.isExitTriggered());
}

TEST_F(ItemCreatedTest, ANewItemUnderAFailedParentIsReportedAtOnceWithADependencyFailure) {
  const FSFolderPtr parent = f.storedFolder(f.root(), "Blocked");
  {
    // The error is set under the engine mutex, which is released again before the creation.
    CheckableMutexLock lock(f.engineMutex);
    parent->setUploadingErrorReason(UploadingErrorReason::QUOTA_EXCEEDED);
  }
  const auto [inode, completion] = f.manager->itemCreated(f.fileRequest("in.txt", "x", parent->getInodeId()));
  // A child of a folder that could not be uploaded cannot be uploaded either, so there is no event
  // to wait for and the completion comes back with the creation.
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->parentInodeId, parent->getInodeId());
  // The extension takes the completion as the end of the creation: the creation is on the disk.
  EXPECT_FALSE(f.database->hasDeferredCommits());
  CheckableMutexLock lock(f.engineMutex);
  // The child gets its own reason, pointing to the parent, instead of a copy of the parent's quota
  // error.
  EXPECT_EQ(f.tree->getNode(*inode)->getUploadingErrorReason(), UploadingErrorReason::DEPENDENCY_FAILED);
}

TEST_F(ItemCreatedTest, ConflictNamesCountUpIgnoringCaseAndKeepAFilesExtension) {
  f.manager->setConflictCopyNameSuffix("S");
  f.storedFolder(f.root(), "Box");
  struct Case {
    std::vector<std::string> siblings;
    std::string name;
    ItemType::type type;
    std::string suffix;
    std::string expected;
  };
  // In the first case \"report (S).txt\" already occupies \"Report (S).txt\" once case is ignored,
  // so the counter goes to 2. The middle two share a name: for a folder \".2024\" is part of the
  // name and the suffix goes last, for a file it is an extension and stays at the end. An empty
  // suffix still leaves the brackets.
  const std::vector<Case> cases{
      {{"Report.txt", "report (S).txt"}, "Report.txt", ItemType::FILE, "S", "Report (S 2).txt"},
      {{}, "Photos.2024", ItemType::FOLDER, "S", "Photos.2024 (S)"},
      {{}, "Photos.2024", ItemType::FILE, "S", "Photos (S).2024"},
      {{}, "a.txt", ItemType::FILE, "", "a ().txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a parent of its own, so the siblings of one cannot take names in another.
    const FSFolderPtr parent = f.storedFolder(f.root(), "case" + std::to_string(n++));
    for (const std::string& sibling : c.siblings) {
      // The siblings are folders even where they are named like files: a name is taken whatever
      // type of item holds it.
      f.storedFolder(parent, sibling);
    }
    f.manager->setConflictCopyNameSuffix(c.suffix);
    // Starting from a folder request avoids writing a content file; only the name, the parent and
    // the type set next are needed.
    FpeNodeMetadata request = f.folderRequest(c.name, parent->getInodeId());
    request.__set_type(c.type);
    fs::path path;
    std::optional<std::uint64_t> number;
    CheckableMutexLock lock(f.engineMutex);
    // Rewrites the request's name and fills in the path, without adding a node to the tree.
    f.manager->createConflictCopyName(request, path, number);
    EXPECT_EQ(request.name, c.expected);
    EXPECT_EQ(path, parent->getLocalPath() / c.expected);
  }
}

TEST_F(ItemCreatedTest, MarkForOfflineTombstonesLastFiveSeconds) {
  TestManager* manager = f.manager.get();
  CheckableMutexLock lock(f.engineMutex);
  manager->recordMfoTombstone("/young", true);
  manager->recordMfoTombstone("/old", false);
  // Four seconds is within the limit of five and six is beyond it, so the first tombstone can
  // still be used and the second cannot.
  manager->age("/young", std::chrono::seconds(4));
  manager->age("/old", std::chrono::seconds(6));
  EXPECT_EQ(manager->consumeMfoTombstone("/young"), true);
  // A tombstone works once: consuming it removes it.
  EXPECT_EQ(manager->consumeMfoTombstone("/young"), std::nullopt);
  EXPECT_EQ(manager->consumeMfoTombstone("/old"), std::nullopt);
  // An expired tombstone is removed too, although consuming it yields nothing, so the map is now
  // empty.
  EXPECT_EQ(manager->tombstones(), 0u);
  // Recording purges what has expired.
  manager->recordMfoTombstone("/a", true);
  manager->age("/a", std::chrono::seconds(6));
  manager->recordMfoTombstone("/b", true);
  // Only \"/b\" is left: \"/a\" was expired and went when \"/b\" was recorded, which keeps paths
  // that are not consumed from piling up.
  EXPECT_EQ(manager->tombstones(), 1u);
}

TEST_F(ItemCreatedTest, LookupsBySystemProcessesLeaveTheLastUsedTimeAlone) {
  // The system spells this process in lower case, so the match must ignore case.
  EXPECT_TRUE(MacLocalDataManagerUtils::isProcessNotUpdatingLastUsedTime("FSEventsD"));
  EXPECT_TRUE(MacLocalDataManagerUtils::isProcessNotUpdatingLastUsedTime("filecoordinationd"));
  EXPECT_FALSE(MacLocalDataManagerUtils::isProcessNotUpdatingLastUsedTime("Finder"));
  MacLocalDataManagerUtils utils(*f.tree, *f.fleSender, *f.database, *f.handler, f.lastUsedTimeHandler);
  CheckableMutexLock lock(f.engineMutex);
  int infos = 0;
  // Counts its calls, so the test can tell that a null node is answered without asking for its
  // details.
  const auto info = [&](std::shared_ptr<const MacFSNode> node) {
    ++infos;
    return f.manager->getNodeInfo(node);
  };
  EXPECT_EQ(utils.getNodeInfoPtr(nullptr, "Finder", info), nullptr);
  EXPECT_EQ(infos, 0);
  const FSFolderPtr root = f.root();
  // Set to a known value so that the uid in the result can be traced to the node.
  root->setUid(501);
  const std::shared_ptr<MacNodeInfo> result = utils.getNodeInfoPtr(root, "Finder", info);
  ASSERT_TRUE(result);
  // The root's inode is 2, the default parent of the fixture's requests.
  EXPECT_EQ(result->inodeId, 2u);
  EXPECT_EQ(result->uid, 501u);
  EXPECT_EQ(result->size, 4096u);
}

}  // namespace
}  // namespace kiv
