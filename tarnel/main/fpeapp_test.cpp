// The File Provider application end to end: a real tarnelfs.db, the File Provider daemon of the
// test, and in the normal mode the stand-in sync application as a real process.
#include "tarnel/main/fpeapp.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logcapture.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachedcontentchecker.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/fpe/startup/contentpolicymigrator.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/main/apptestsupport.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/process/processwatcherbase.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;

// What the tests look at inside the application.
class ObservedApplication : public FpeApplication {
 public:
  using FpeApplication::FpeApplication;

  bool rootFetched() {
    CheckableMutexLock lock(engineLock_);
    return fileTreeManager_->getFileTree().getRootFolder()->wasFetched();
  }
  // As the extension's first enumeration of the materialized set does.
  void materializedSetEnumerated() {
    CheckableMutexLock lock(engineLock_);
    cache_->updateMaterializedItemsTracker({}, {}, true);
  }
  bool hasProcessWatcher() const { return processWatcher_ != nullptr; }
  bool hasCachedContentChecker() const { return cachedContentChecker_ != nullptr; }
  // As the drive's mount does.
  void serveExtension() { fpeIpcManager_->startServer(); }
  // As the extension's call does.
  void enumerateWorkingSetChanges(std::int64_t fromAnchor) {
    ChangeEnumerationRequest request;
    request.__set_enumeratorIdentifier("working-set");
    request.__set_folderInodeId(1);
    request.__set_syncAnchor(fromAnchor);
    request.__set_suggestedBatchSize(10);
    enumerationHandler_->addWorkingSetChangeEnumerationRequest(request);
  }
};

class FpeApplicationTest : public test::FileProviderTest {
 protected:
  ~FpeApplicationTest() override {
    // As the runner: the exit signal before the application goes.
    exitSignal("test over", boost::none);
    app.reset();
  }

  ObservedApplication& makeApp() {
    app = std::make_unique<ObservedApplication>(engineMutex, options, params, exitSignal, clock, ipcSender,
                                                processes, disk);
    return *app;
  }

  void startSyncPeer() {
    syncPeer = std::make_unique<thriftjson::PeerProcess>(
        test::builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(syncPeer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << syncPeer->transcript();
  }
  void syncSend(const std::string& method, const json& args) {
    syncPeer->writeLine(json{{"call", method}, {"args", args}}.dump());
  }
  std::optional<json> syncReceived(const std::string& method,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return syncPeer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", method}},
                                   timeout);
  }

  // A two-way call of the sync application and what it returned; a failure of the test when it
  // failed.
  json syncSuccess(const std::string& method, const json& args) {
    syncSend(method, args);
    const auto reply =
        syncPeer->waitForFields({{"event", "in"}, {"service", "SyncToTarnel"}, {"method", method}});
    EXPECT_TRUE(reply && (*reply)["result"].contains("success")) << method << ": " << syncPeer->transcript();
    return reply && (*reply)["result"].contains("success") ? (*reply)["result"]["success"] : json();
  }

  // prepare() of a normal run on a thread of its own, as the main thread blocks in it.
  std::future<bool> prepareInBackground() {
    return std::async(std::launch::async, [this] { return app->prepare(nullptr, false); });
  }

  // Events an earlier run stored and the sync application never acknowledged.
  void storeEvents(const std::vector<std::int64_t>& eventIds) {
    auto counters = std::make_shared<MacCounterMaintainer>();
    FpeDatabase database(counters, options.databaseFile(), options.getLogsPath(), clock, true, exitSignal,
                         engineMutex);
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(database);
    for (const std::int64_t id : eventIds) {
      FileLevelEvent event;
      event.__set_eventId(id);
      NodeMetadata node;
      node.__set_inodeId(1000 + id);
      node.__set_parentId(2);
      node.__set_name("file" + std::to_string(id) + ".txt");
      node.__set_type(ItemType::FILE);
      event.__set_newNode(node);
      counters->nextFileLevelEventId = static_cast<std::uint64_t>(id) + 1;
      database.insert(event);
    }
    transactions.commit();
  }

  test::LogCapture logs{logging::Level::debug};
  test::TempDir container;
  test::ScopedEnv containerEnv{"KIV_GROUP_CONTAINER", container.path().string()};
  test::TempDir dir;
  test::AppTestOptions options{boost::filesystem::path(dir.path().string())};
  ExitSignal exitSignal;
  DefaultSystemClock clock;
  CheckableMutex engineMutex;
  test::IdleProcessAggregator processes;
  IpcSenderImpl ipcSender{exitSignal};
  DefaultDiskUtils disk;
  std::shared_ptr<FpeDomain> domain =
      std::make_shared<FpeDomain>(exitSignal, options.getProductName(), nullptr, clock);
  AppParamsImpl params{domain, options.cachePath()};
  std::unique_ptr<thriftjson::PeerProcess> syncPeer;
  std::unique_ptr<ObservedApplication> app;
};

TEST_F(FpeApplicationTest, StandaloneRunsWithoutTheSyncApplicationUntilTheExitSignalAndClosesTheDatabase) {
  options.standalone = true;
  ObservedApplication& application = makeApp();
  ASSERT_TRUE(application.prepare(nullptr, true));
  EXPECT_EQ(application.getUserName(), BaseApplication::kStandaloneUserName);
  EXPECT_TRUE(logs.contains("Started Tarnel in standalone mode"));
  EXPECT_FALSE(boost::filesystem::exists(EngineIpcManager::getFullPipeName("Test", "SyncToTarnel")));
  EXPECT_FALSE(application.hasProcessWatcher());
  EXPECT_FALSE(application.hasCachedContentChecker());
  EXPECT_EQ(logs.count("Waiting for engineReady"), 0);
  EXPECT_TRUE(application.rootFetched());

  // The drive mounts on this thread; the mounted callback starts the periodic checks and the
  // migration on the application's executor, which waits for the first enumeration of the
  // materialized set. Then the exit signal ends the run.
  std::thread stopper([this] {
    EXPECT_TRUE(logs.waitFor("Waiting for the SystemCacheTracker to be ready"));
    app->materializedSetEnumerated();
    EXPECT_TRUE(logs.waitFor("Migration for content policy complete"));
    exitSignal("test stops the run", boost::none);
  });
  application.run();
  stopper.join();
  EXPECT_GE(logs.find("Base App quit"), logs.find("Mounting drive"));
  for (const char* started : {"Starting mfo item tracker thread at a 5000 ms interval",
                              "Starting eviction tracker thread at a 5000 ms interval",
                              "Starting db mismatch checker thread at a 3600000 ms interval",
                              "Starting Domain status checker thread at a 21600000 ms interval"}) {
    EXPECT_GT(logs.find(started), logs.find("Filesystem is mounted.")) << started;
  }
  EXPECT_TRUE(logs.contains("Exit signal already triggered, doing nothing for reason: Drive unmounted"));

  app.reset();
  // Closed: the file opens again (in exclusive mode), with the migration's mark stored.
  auto counters = std::make_shared<MacCounterMaintainer>();
  FpeDatabase reopened(counters, options.databaseFile(), options.getLogsPath(), clock, false, exitSignal,
                       engineMutex);
  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE(reopened.getPreference(ContentPolicyMigrator::kMigratedToContentPolicyKey, false));
}

TEST_F(FpeApplicationTest, EngineReadyEndsTheWaitNamesTheUserAndStoredEventsAreResentInOrder) {
  storeEvents({5, 6});
  startSyncPeer();
  makeApp();
  std::future<bool> prepared = prepareInBackground();

  ASSERT_TRUE(syncReceived("initFileSystemInfo")) << syncPeer->transcript();
  ASSERT_TRUE(logs.waitFor("Waiting for engineReady"));
  EXPECT_LT(logs.find("IPC sender started"), logs.find("Waiting for engineReady"));
  EXPECT_TRUE(syncReceived("getSyncPid")) << syncPeer->transcript();
  EXPECT_FALSE(syncReceived("newEvent", std::chrono::milliseconds(0)));
  EXPECT_EQ(prepared.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  syncSend("engineReady", {{"appInfo", {{"userName", "Sam"}}}});
  ASSERT_EQ(prepared.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(prepared.get());
  EXPECT_EQ(app->getUserName(), "Sam");
  EXPECT_TRUE(app->hasProcessWatcher());
  EXPECT_TRUE(app->hasCachedContentChecker());
  EXPECT_FALSE(app->rootFetched());

  for (const std::int64_t id : {5, 6}) {
    const auto event = syncReceived("newEvent");
    ASSERT_TRUE(event) << syncPeer->transcript();
    EXPECT_EQ((*event)["args"]["event"]["eventId"], id) << event->dump();
  }
  EXPECT_FALSE(syncReceived("newEvent", std::chrono::milliseconds(200)));
  EXPECT_EQ(logs.count("Sending FLE after resuming from quit: "), 2);
  EXPECT_GT(logs.find("Sending FLE after resuming from quit: "), logs.find("Waiting for engineReady"));

  // The user's name is the suffix of the conflict copies the sync application asks for.
  const json created = syncSuccess("createItem", {{"nodeMetadata",
                                                   {{"name", "report.txt"},
                                                    {"vpath", ""},
                                                    {"type", "FILE"},
                                                    {"inodeId", 0},
                                                    {"parentId", 2},
                                                    {"size", 5},
                                                    {"createdAtTimestamp", 1000},
                                                    {"modifiedAtTimestamp", 2000},
                                                    {"isLocked", false}}},
                                                  {"parentInodeId", 2}});
  const json renamed = syncSuccess(
      "moveItemToConflictCopy",
      {{"itemInodeId", created.value("inodeId", 0)}, {"parentInodeId", 2}, {"oldName", "report.txt"}});
  EXPECT_EQ(renamed, "report (Sam).txt");
}

TEST_F(FpeApplicationTest, TheExitSignalDuringTheWaitEndsPrepareWithoutStartingTheRun) {
  storeEvents({7});
  startSyncPeer();
  makeApp();
  std::future<bool> prepared = prepareInBackground();
  ASSERT_TRUE(logs.waitFor("Waiting for engineReady"));

  exitSignal("sync application gone", boost::none);
  ASSERT_EQ(prepared.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(prepared.get());
  EXPECT_TRUE(logs.contains("Detected engine exited, tarnel exiting"));
  EXPECT_EQ(app->getUserName(), "");
  EXPECT_TRUE(app->hasProcessWatcher());
  EXPECT_FALSE(app->hasCachedContentChecker());
  EXPECT_EQ(logs.count("Sending FLE after resuming from quit: "), 0);
}

// The extension's call in flight when the engine quits: its server thread is joined before any
// manager the call uses goes. Holding the engine mutex keeps fpeReady (a new instance, which
// resets the delete tombstones' maps) waiting inside its handler until the teardown has reached
// the extension's channel; a manager freed before that is a use after free.
TEST_F(FpeApplicationTest, AnExtensionCallInFlightAtQuitEndsBeforeTheManagersItUsesGo) {
  options.standalone = true;
  ObservedApplication& application = makeApp();
  ASSERT_TRUE(application.prepare(nullptr, true));
  application.serveExtension();

  std::unique_lock<CheckableMutex> held(engineMutex);
  std::thread extension([this] {
    ipc::ClientChannel channel =
        ipc::createClient(FpeIpcManager::getFullPipeName(options.getProductName(), "FpeToTarnel"), 3000,
                          ipc::kEngineReadLimits);
    FileProviderExtensionToTarnelClient client(channel.protocol);
    channel.transport->open();
    FpeReadyParams ready;
    ready.__set_identifier("instance-after-quit");
    try {
      client.fpeReady(ready);
    } catch (const std::exception&) {
      // The answer may be lost with the channel; only the engine's state matters here.
    }
    channel.transport->close();
  });
  const auto inHandler = [this] {
    for (const auto& record : logs.records()) {
      if (record.file == "fpeipcreceiverready" && record.function == "fpeReady") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(test::waitUntil(inHandler));

  exitSignal("test quits", boost::none);
  std::thread quit([this] { app.reset(); });
  ASSERT_TRUE(logs.waitFor("Waiting for IPC server thread to exit"));
  held.unlock();
  quit.join();
  extension.join();
  EXPECT_TRUE(logs.contains(
      "Resetting DeleteTombstoneManager FolderToEnumerators and EnumeratorToDeletedItems maps"));
  EXPECT_LT(logs.find("Resetting DeleteTombstoneManager"), logs.find("IPC server thread exited"));
}

// A worker's request in flight at quit: the change trackers outlive the threads that read them.
TEST_F(FpeApplicationTest, AWorkerTaskInFlightAtQuitEndsBeforeTheTrackersItReadsGo) {
  options.standalone = true;
  ObservedApplication& application = makeApp();
  ASSERT_TRUE(application.prepare(nullptr, true));

  std::unique_lock<CheckableMutex> held(engineMutex);
  application.enumerateWorkingSetChanges(0);
  ASSERT_TRUE(logs.waitFor("Received WS change enumeration request from sync anchor: 0"));

  exitSignal("test quits", boost::none);
  std::thread quit([this] { app.reset(); });
  // The teardown cannot pass the enumeration handler while its worker waits: the extension's
  // receiver, which goes just before it, has gone.
  ASSERT_TRUE(logs.waitFor("FpeIpcReceiver task executor is being destructed"));
  held.unlock();
  quit.join();
  const int answered = logs.find("No new WS changes to report (fromSyncAnchor: 0; newSyncAnchor: 0).");
  EXPECT_GE(answered, 0);
  // The worker leaves on the teardown's interruption, or, when its answer is through before the
  // teardown reaches it, quietly on the exit signal; either way after its answer.
  const int interrupted =
      logs.find("WorkingSetChangeEnumerationHandler thread was interrupted and will exit");
  if (interrupted >= 0) {
    EXPECT_LT(answered, interrupted);
  }
}

}  // namespace
}  // namespace kiv
