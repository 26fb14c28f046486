// The engine's channels with the stand-in sync application, a real process, over real sockets
// in a temporary HOME: start-up order and the first call, queued calls in push order, calls of the
// sync application through the wrapper, the exit signal, and the standalone stand-in.
#include "tarnel/ipc/engineipcmanager.h"

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>
#include <filesystem>
#include <mutex>

#include "TarnelToSync.h"
#include "shared/logging/logcapture.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/nullipcmanager.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;
using thriftjson::PeerProcess;

// Keeps what the sync application's calls brought.
class RecordingReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  void engineReady(const AppInfo& appInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    userNames.push_back(appInfo.userName);
  }
  void getItemMetadataByParentInodeAndName(NodeMetadata& result, const int64_t parentInodeId,
                                           const std::string& itemName) override {
    std::lock_guard<std::mutex> lock(mutex);
    lookedUpNames.push_back(itemName);
    result.__set_name(itemName);
    result.__set_parentId(parentInodeId);
  }
  void getPathByInode(std::string& path, const int64_t itemInodeId) override {
    path = "/inode/" + std::to_string(itemInodeId);
  }
  std::shared_ptr<TarnelToSyncIf> client() const { return syncClient_; }

  std::mutex mutex;
  std::vector<std::string> userNames;
  std::vector<std::string> lookedUpNames;
};

class TreeOfOneRoot : public FileTreeManager {
 public:
  TreeOfOneRoot() : FileTreeManager(makeTree()) {}
  FSFolderPtr root() { return getFileTree().getRootFolder(); }
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name) {
    return getFileTree().addFolder(parent, name, {});
  }
  FSFilePtr file(const FSFolderPtr& parent, const std::string& name) {
    return getFileTree().addFile(parent, name, {});
  }

 private:
  static std::unique_ptr<FileTree> makeTree() {
    InodeIdToFSNodeMap nodes;
    FSFolderPtr root = FileTree::generateRootFolder();
    nodes[root->getInodeId()] = root;
    return std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes);
  }
};

// The engine's record factory over a content cache of its own; the root's record reads only the
// tree.
struct RootRecordFactory {
  test::FpeCacheFixture cache;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  FpeFleFactory factory{*cache.cache, cache.counters, *cache.isMarkedForOffline, shieldTracker};
};

class EngineIpcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = std::make_unique<IpcSenderImpl>(exitSignal_);
    manager_ = std::make_unique<EngineIpcManager>(*sender_, receiver_, "Test", exitSignal_, engineMutex_);
  }
  void TearDown() override {
    manager_.reset();
    sender_.reset();
  }

  std::filesystem::path socket(const std::string& pipe) const { return home_.home() / (".Test_" + pipe); }

  PeerProcess& startPeer() {
    peer_ = std::make_unique<PeerProcess>(kiv::test::builtProgram("kiv-syncpeer"),
                                          std::vector<std::string>{"--product", "Test", "--stdin-control"});
    EXPECT_TRUE(peer_->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << peer_->transcript();
    return *peer_;
  }

  // The next call of `method` that reached the peer.
  std::optional<json> received(const std::string& method) {
    auto line = peer_->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", method}});
    EXPECT_TRUE(line) << "no " << method << " reached the peer:\n" << peer_->transcript();
    return line;
  }

  // Once getSyncPid is answered, the peer has handled everything sent on the connection before it.
  void drainPeer() {
    EXPECT_EQ(sender_->getSyncPid(), peer_->pid());
    EXPECT_TRUE(peer_->waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  }

  kiv::test::ScopedHome home_;
  ExitSignal exitSignal_;
  CheckableMutex engineMutex_;
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
  std::unique_ptr<IpcSenderImpl> sender_;
  std::unique_ptr<EngineIpcManager> manager_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(EngineIpcManagerTest, SocketsLieInTheHomeFolderNamedAfterTheProduct) {
  EXPECT_EQ(EngineIpcManager::getFullPipeName("Drive", "SyncToTarnel"),
            (home_.home() / ".Drive_SyncToTarnel").string());
  EXPECT_EQ(EngineIpcManager::getFullPipeName("Drive", "TarnelToSync"),
            (home_.home() / ".Drive_TarnelToSync").string());
  EXPECT_THROW(EngineIpcManager::getFullPipeName("../Drive", "SyncToTarnel"), std::invalid_argument);

  // Constructed: the server listens, the client is handed out but not connected.
  EXPECT_TRUE(std::filesystem::is_socket(socket("SyncToTarnel")));
  EXPECT_TRUE(sender_ && receiver_->client());
}

TEST_F(EngineIpcManagerTest, StartSenderWithoutTheSyncApplicationThrowsAndSendsNothing) {
  kiv::test::LogCapture log;
  TreeOfOneRoot tree;
  RootRecordFactory records;
  EXPECT_THROW(manager_->startSender(tree, records.factory), apache::thrift::transport::TTransportException);
  EXPECT_GE(log.find("Starting IPC sender"), 0);
  EXPECT_LT(log.find("IPC sender started"), 0);
}

TEST_F(EngineIpcManagerTest, TheFirstCallReportsTheRootAndTheFetchedDetachedAndMarkedItemsOfTheSyncableTree) {
  TreeOfOneRoot tree;
  CheckableMutexLock engineLock(engineMutex_);
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  tree.root()->setFetched(now);
  FSFolderPtr fetched = tree.folder(tree.root(), "Fetched");
  fetched->setFetched(now);
  FSFolderPtr detached = tree.folder(tree.root(), "Detached");
  detached->setDetached();
  FSFolderPtr neither = tree.folder(tree.root(), "Neither");
  FSFolderPtr offlineFolder = tree.folder(neither, "OfflineFolder");
  offlineFolder->setMarkForOffline(true);
  FSFilePtr offlineFile = tree.file(fetched, "offline.txt");
  offlineFile->setMarkForOffline(true);
  // Nothing below an unsyncable folder is reported, however it is marked.
  FSFolderPtr temporary = tree.folder(tree.root(), ".TemporaryItems");
  temporary->setFetched(now);
  tree.file(temporary, "hidden.txt")->setMarkForOffline(true);
  engineLock.unlock();  // the first call walks the tree under the engine-wide mutex

  RootRecordFactory records;
  startPeer();
  manager_->startServer();
  manager_->startSender(tree, records.factory);

  const auto call = received("initFileSystemInfo");
  ASSERT_TRUE(call);
  const json& args = (*call)["args"];
  EXPECT_EQ(args["rootNode"]["inodeId"], 2);
  EXPECT_EQ(args["msyncCollection"], json::array({2, fetched->getInodeId().get()}));
  EXPECT_EQ(args["detachedCollection"], json::array({detached->getInodeId().get()}));
  EXPECT_EQ(args["mfoItemCollection"],
            json::array({{{"itemInodeId", offlineFile->getInodeId().get()}, {"itemType", "FILE"}},
                         {{"itemInodeId", offlineFolder->getInodeId().get()}, {"itemType", "FOLDER"}}}));
  EXPECT_EQ(args["partialMfoCollection"], json::array());

  // The first call of the run: nothing reached the peer before it.
  const std::string transcript = peer_->transcript();
  EXPECT_LT(transcript.find("\"in\""), transcript.find("initFileSystemInfo"));
}

TEST_F(EngineIpcManagerTest, QueuedCallsAndMetricsReachTheSyncApplicationInPushOrder) {
  startPeer();
  manager_->startServer();
  manager_->startThriftSender();

  sender_->requestFileDownload(7, 30, 11, ItemType::FILE, DownloadReason::ON_DEMAND, "Finder", false,
                               std::nullopt);
  sender_->requestFileDownload(8, 31, 12, ItemType::FILE, DownloadReason::MFO_UPDATE, "", true, "c00kie");
  sender_->retryFailedDownloads({});
  MetricData metric("cache", "CACHE_EVICTION", MetricType::COUNT, 5, {{"tag", "value"}},
                    {{MetricField::NUMERIC_VALUE, "12"}, {MetricField::ERROR_CODE, "3"}});
  sender_->sendMetricForInode(InodeId(40), ItemType::FOLDER, metric);
  StaleOfficeFileNotification stale;
  stale.__set_name("report.docx");
  sender_->sendStaleOfficeFileNotification(InodeId(41), stale);
  sender_->showTransfers();

  auto plain = received("requestFileDownload");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["args"], json({{"requestId", 7},
                                    {"itemInodeId", 30},
                                    {"size", 11},
                                    {"type", "FILE"},
                                    {"downloadReason", "ON_DEMAND"},
                                    {"processName", "Finder"},
                                    {"isDescendantOfRedirectedFolder", false}}));
  auto withCookie = received("requestFileDownloadWithCookie");
  ASSERT_TRUE(withCookie);
  EXPECT_EQ((*withCookie)["args"]["cookie"], "c00kie");
  EXPECT_EQ((*withCookie)["args"]["isDescendantOfRedirectedFolder"], true);
  auto retry = received("retryFailedDownloads");
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["args"]["downloadReasons"], json::array());
  auto sentMetric = received("sendMetric");
  ASSERT_TRUE(sentMetric);
  EXPECT_EQ((*sentMetric)["args"], json({{"moduleName", "cache"},
                                         {"metricName", "CACHE_EVICTION"},
                                         {"metricType", "COUNT"},
                                         {"metricValue", 5},
                                         {"pointTags", {{"tag", "value"}}},
                                         {"keyValuePairs", {{"error_code", "3"}, {"numeric_value", "12"}}},
                                         {"inodeId", 40},
                                         {"inodeItemType", "FOLDER"}}));
  auto staleSent = received("sendStaleOfficeFileNotification");
  ASSERT_TRUE(staleSent);
  EXPECT_EQ((*staleSent)["args"].size(), 1u);  // the inode is only logged
  EXPECT_EQ((*staleSent)["args"]["notification"]["name"], "report.docx");
  // Each match was searched after the previous one, so the calls arrived in this order.
  EXPECT_TRUE(received("showTransfers"));
}

// The manager goes while the sender's queue is busy: it takes the client back, which waits for the
// call in flight, before the channel closes. Each call is sent whole or dropped for want of a
// client; none fails on a channel closed under it (which would stop the engine).
TEST_F(EngineIpcManagerTest, ClosingTheChannelWaitsForTheQueuedCallInFlight) {
  kiv::test::LogCapture log;
  startPeer();
  constexpr int kRounds = 200;
  // A sender of its own per round, so that no call of a round runs on the next round's channel
  // before it is open.
  const auto newRound = [&] {
    manager_.reset();
    sender_ = std::make_unique<IpcSenderImpl>(exitSignal_);
    manager_ = std::make_unique<EngineIpcManager>(*sender_, receiver_, "Test", exitSignal_, engineMutex_);
    manager_->startThriftSender();
  };
  for (int round = 0; round < kRounds && !exitSignal_.isExitTriggered(); ++round) {
    newRound();
    for (int call = 0; call < 5; ++call) {
      sender_->showTransfers();
    }
    manager_.reset();
  }
  // A last round whose call shows that the peer still reads whole messages.
  newRound();
  sender_->showAboutDialog();
  EXPECT_TRUE(received("showAboutDialog"));
  EXPECT_FALSE(exitSignal_.isExitTriggered());
  EXPECT_EQ(log.count("Lost the connection to the sync application"), 0);
  EXPECT_EQ(log.count("Dropped showTransfers: "),
            log.count("Dropped showTransfers: no sync application client is set"))
      << "dropped only for want of a client";
  // The threads that log end before the capture does.
  manager_.reset();
  sender_.reset();
}

TEST_F(EngineIpcManagerTest, TheSyncApplicationsCallsReachTheReceiverNormalisedAlsoAfterTheExitSignal) {
  PeerProcess& peer = startPeer();
  manager_->startServer();
  manager_->startThriftSender();

  peer.writeLine(R"({"call": "engineReady", "args": {"appInfo": {"userName": "u"}}})");
  peer.writeLine(
      R"({"call": "getItemMetadataByParentInodeAndName", "args": {"parentInodeId": 2, "itemName": "caf\u00e9"}})");
  ASSERT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"service", "SyncToTarnel"},
                                  {"method", "getItemMetadataByParentInodeAndName"},
                                  {"type", "reply"}}))
      << peer.transcript();
  {
    std::lock_guard<std::mutex> lock(receiver_->mutex);
    EXPECT_EQ(receiver_->userNames, std::vector<std::string>{"u"});
    EXPECT_EQ(receiver_->lookedUpNames, std::vector<std::string>{"cafe\xCC\x81"});
  }

  // The sync application's channel is not refused at shutdown: its calls are still served.
  exitSignal_("test shutdown", boost::none);
  peer.writeLine(R"({"call": "getPathByInode", "args": {"itemInodeId": 17}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"method", "getPathByInode"},
                                  {"type", "reply"},
                                  {"result", {{"success", "/inode/17"}}}}))
      << peer.transcript();

  // Queued calls are no longer sent; direct calls still are.
  sender_->showTransfers();
  drainPeer();
  auto client = receiver_->client();
  EXPECT_EQ(client->getSyncPid(), peer.pid());
  EXPECT_TRUE(peer.waitForFields({{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}}));
  // The sender outlives the manager; once both are gone the dropped call can no longer be sent.
  manager_.reset();
  sender_.reset();
  EXPECT_EQ(peer.transcript().find("showTransfers"), std::string::npos);
}

TEST(NullIpcManager, AStandaloneRunOpensNoSocketAndEveryCallDoesNothing) {
  kiv::test::ScopedHome home;
  // Their log capture outlives the sender, whose thread logs the queued calls.
  TreeOfOneRoot tree;
  RootRecordFactory records;
  ExitSignal exitSignal;
  IpcSenderImpl sender(exitSignal);
  auto receiver = std::make_shared<RecordingReceiver>();
  NullIpcManager manager(sender, receiver);
  manager.startServer();
  manager.startSender(tree, records.factory);

  EXPECT_TRUE(receiver->client());
  EXPECT_EQ(sender.getSyncPid(), 0);
  EXPECT_EQ(sender.zipFolderContents("/a", "/b"), 0);
  EXPECT_EQ(sender.getKivItemChecksum(InodeId(5), ItemType::FILE), std::nullopt);
  sender.requestFileDownload(1, 5, 10, ItemType::FILE, DownloadReason::ON_DEMAND, "Finder", false,
                             std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(home.home()));
}

}  // namespace
}  // namespace kiv
