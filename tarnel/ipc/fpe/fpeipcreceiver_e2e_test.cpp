// The extension's receiver end to end: the stand-in extension (a real process) calls the engine
// over the extension socket served by FpeIpcManager and gets its answers back through the real
// extension sender; the item decorations come from the stand-in sync application (a real
// process) through the real sync-application sender; state lives in a real tarnelfs.db.
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/standinpeerstestsupport.h"
#include "tarnel/ipc/synctestsupport.h"
#include "tarnel/runtime/exception/workingsetexception.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {
namespace {

using nlohmann::json;

// The sync application's side of the engine: the real sender.
struct ReceiverSyncSide {
  // These parts form a base rather than members of the fixture because bases are built before
  // members: the local data manager's parts, a later base, take the sender, the downloader and the
  // process aggregator in their constructor.
  explicit ReceiverSyncSide(ExitSignal& exitSignal) : ipcSender(exitSignal) {}
  test::IdleProcessAggregator processes;
  IpcSenderImpl ipcSender;
  test::RecordingDownloader downloader;
  // The receiver copies the working-set limit when it is constructed, so a value set after start()
  // would not reach it.
  test::TestAppOptions options;
};

// The order of the bases matters, as C++ builds them in the order listed here and destroys them in
// reverse. The temporary directory comes first, since two later bases take its path, and the sync
// side comes before the local data manager's parts that use it.
class FpeIpcReceiverE2ETest : public ::testing::Test,
                              protected test::LocalDataFolders,
                              protected test::FpeCacheSurroundings,
                              protected ReceiverSyncSide,
                              protected test::FpeLocalDataManagerParts {
 protected:
  FpeIpcReceiverE2ETest()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        ReceiverSyncSide(exitSignal),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {}

  // Starts the stand-in sync application, the engine's two channels and the stand-in extension;
  // set `options` first.
  void start() {
    syncPeer = std::make_unique<thriftjson::PeerProcess>(
        test::builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(syncPeer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << syncPeer->transcript();
    // The engine's own end of this channel gets an idle receiver, as these tests only look at what
    // the engine sends to the sync application.
    syncManager = std::make_unique<EngineIpcManager>(ipcSender, std::make_shared<test::IdleReceiver>(),
                                                     "Test", exitSignal, engineMutex);
    syncManager->startThriftSender();
    receiverParts = std::make_unique<test::FpeIpcReceiverParts>(
        static_cast<test::FpeCacheSurroundings&>(*this), static_cast<test::FpeLocalDataManagerParts&>(*this),
        ipcSender, options);
    // The manager serves the receiver built just above, so it is created after it and, in
    // TearDown, destroyed before it.
    fpeManager =
        std::make_unique<FpeIpcManager>(receiverParts->receiver, fpeSender, test::kTestProduct, exitSignal);
    fpeManager->startServer();
    // A failed ASSERT inside a helper only leaves that helper. The wrapper here, and the one the
    // tests put around start(), passes the stop on to the caller.
    ASSERT_NO_FATAL_FAILURE(startExtension());
  }
  void startExtension() {
    extension = std::make_unique<test::ExtensionStandIn>(std::vector<std::string>{"--stdin-control"});
    ASSERT_TRUE(extension->listening()) << extension->transcript();
  }

  // The channel to the extension stops first, so that no call can reach the receiver while it is
  // being destroyed; the sync side goes last because the receiver's parts use its sender. After a
  // start() that failed halfway, the pointers not yet set are null and their reset does nothing.
  void TearDown() override {
    fpeManager.reset();
    extension.reset();
    receiverParts.reset();
    syncManager.reset();
    syncPeer.reset();
  }

  // The extension calls the engine and waits for the reply.
  json call(const std::string& method, const json& args) {
    // One request is one line: dump() without an indent writes no line breaks. The reply is
    // matched by service and method, not by an id, so calls are made one after the other.
    extension->process().writeLine(json{{"call", method}, {"args", args}}.dump());
    const auto reply = extension->process().waitForFields(
        {{"event", "in"}, {"service", "FileProviderExtensionToTarnel"}, {"method", method}});
    // A missing reply is recorded as a failure but does not stop the test, and the caller gets a
    // null value. An engine call that throws does have a reply, whose type is "exception".
    EXPECT_TRUE(reply) << method << ": " << extension->transcript();
    return reply ? *reply : json();
  }
  json ready(const std::string& identifier, const std::optional<std::string>& backingStore = std::nullopt) {
    json params{{"identifier", identifier}};
    if (backingStore) {
      // The identity travels as base64 inside the JSON and reaches the engine decoded: the tests
      // find the plain "store-2" in the database. Without an identity the key is left out
      // altogether rather than sent empty.
      params["backingStoreIdentity"] = test::base64(*backingStore);
    }
    return call("fpeReady", {{"readyParams", params}});
  }
  // The enumerator's name is derived from the folder, so folder 17 gives "enumerator-17". A test
  // that registers an enumerator for these requests has to build the same string.
  static json request(std::int64_t folder, std::int64_t pageMarker, std::int64_t pageSize) {
    return {{"enumerationRequest",
             {{"folderInodeId", folder},
              {"pageMarker", pageMarker},
              {"suggestedPageSize", pageSize},
              {"enumeratorIdentifier", "enumerator-" + std::to_string(folder)}}}};
  }

  // The next call of `method` the extension received, skipping the others.
  std::optional<json> nextExtensionCall(const std::string& method) {
    return extension->process().waitForFields(
        {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}});
  }
  // The next metric of that name at the stand-in sync application, skipping the others.
  std::optional<json> nextMetric(const std::string& metricName) {
    // The loop ends when a wait runs out, so a metric that never comes gives an empty result
    // instead of hanging. A metric without a name reads as an empty string and is passed over.
    while (auto metric = syncPeer->waitForFields({{"event", "in"}, {"method", "sendMetric"}})) {
      if ((*metric)["args"].value("metricName", "") == metricName) {
        return metric;
      }
    }
    return std::nullopt;
  }

  // Writes to the database directly instead of calling the receiver. The engine's threads are
  // already running, hence the mutex, and without the commit the change would be undone when the
  // transaction scope ends.
  void setPreference(const char* key, bool value) {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    database->setPreference(key, value);
    transactions.commit();
  }
  // Counts folders, not enumerators, and reads the rows into a fresh map, so it shows what is
  // stored and not what the tombstone manager holds in memory.
  std::size_t storedTombstoneFolders() {
    CheckableMutexLock lock(engineMutex);
    FolderToEnumeratorsMap folders;
    database->deleteTombstoneFolderToEnumeratorTable().deserialize(folders);
    return folders.size();
  }
  static std::int64_t inodeOf(const FSNodePtr& node) {
    return static_cast<std::int64_t>(node->getInodeId().get());
  }

  std::unique_ptr<thriftjson::PeerProcess> syncPeer;
  std::unique_ptr<EngineIpcManager> syncManager;
  std::unique_ptr<test::FpeIpcReceiverParts> receiverParts;
  std::unique_ptr<FpeIpcManager> fpeManager;
  std::unique_ptr<test::ExtensionStandIn> extension;
};

// Goes through three announcements: fpe-1 is the first change of the run, fpe-2 from a new process
// is the second, and fpe-2 again is no change.
TEST_F(FpeIpcReceiverE2ETest, ANewInstanceGetsTheResetAndThePushesWhileTheSameInstanceAgainIsNotReset) {
  ASSERT_NO_FATAL_FAILURE(start());
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  const FSFolderPtr desktopParent = receiverParts->addFolder("Home");
  setPreference(enginepreferences::kSpotlightSearchIntegrationEnabled, true);
  setPreference(enginepreferences::kMacKnownFolderRedirectionEnabled, true);

  ready("fpe-1");
  // This push shows that the engine has a working connection to the first process, which is the
  // one the restart leaves stale.
  ASSERT_TRUE(nextExtensionCall("setFPEBlockedProcesses")) << extension->transcript();
  call("registerEnumerator", {{"enumeratorIdentifier", "docs"}, {"itemInodeId", inodeOf(docs)}});
  ASSERT_EQ(storedTombstoneFolders(), 1u);

  // The extension restarts as a new instance: the engine's old connection leads nowhere, so the
  // pushes reach the new process only through the reset's new connection.
  extension.reset();
  ASSERT_NO_FATAL_FAILURE(startExtension());
  // The announcement of fpe-1 may have logged a reset as well, so the checks below compare against
  // this count and not against zero.
  const int resetsBefore = log.count("Resetting DeleteTombstoneManager");
  // A claim that the old instance never got.
  fpeSender->pendingKnownFolderClaimParentInodeId.store(inodeOf(desktopParent));
  fpeSender->pendingKnownFolderClaim.store(true);
  ready("fpe-2");
  EXPECT_EQ(log.count("Resetting DeleteTombstoneManager"), resetsBefore + 1);
  // The row of Docs belonged to the old process. A new process has to register its enumerators
  // again, as the test does further down.
  EXPECT_EQ(storedTombstoneFolders(), 0u);
  const std::vector<json> pushes = extension->nextCalls(4);
  EXPECT_EQ(test::ExtensionStandIn::methodsOf(pushes),
            (std::vector<std::string>{"setFPEBlockedProcesses", "setSpotlightSearchIntegrationEnabled",
                                      "setMacKnownFolderRedirectionEnabled", "claimKnownFolders"}))
      << extension->transcript();
  // The comparison above does not stop the test on a mismatch, so the size is checked before
  // indexing.
  if (pushes.size() == 4) {
    EXPECT_EQ(pushes[1]["args"]["enabled"], true);
    EXPECT_EQ(pushes[2]["args"]["enabled"], true);
    EXPECT_EQ(pushes[3]["args"]["parentFolderInodeId"], inodeOf(desktopParent));
  }
  // The second change of this engine run reports its reset.
  EXPECT_TRUE(nextMetric("SUCCESSFULLY_RESET_FPE_IPC")) << syncPeer->transcript();
  EXPECT_TRUE(nextMetric("KNOWN_FOLDER_REDIRECTION_CLAIM_REPUSHED")) << syncPeer->transcript();
  EXPECT_EQ(receiverParts->domain->spotlightValues().back(), true);

  call("registerEnumerator", {{"enumeratorIdentifier", "docs"}, {"itemInodeId", inodeOf(docs)}});
  // The same id again: the row registered just before must survive and the reset count must stay,
  // while the blocked processes are still pushed.
  ready("fpe-2");
  EXPECT_EQ(log.count("Resetting DeleteTombstoneManager"), resetsBefore + 1);
  EXPECT_EQ(storedTombstoneFolders(), 1u);
  EXPECT_TRUE(nextExtensionCall("setFPEBlockedProcesses")) << "pushed again without a reset";
}

TEST_F(FpeIpcReceiverE2ETest, AChangedBackingStoreIdentityIsReportedWithItsMetric) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Both calls use the same instance id, so nothing here comes from an instance change. The first
  // identity has no predecessor and is just saved; the second differs from it.
  ready("fpe-1", "store-1");
  ready("fpe-1", "store-2");
  // The message names the identity saved before, not the one just received.
  EXPECT_EQ(log.count("Saved backing store identity does not match: store-1 - a reimport may be occurring."),
            1);
  EXPECT_EQ(database->getLastBackingStoreIdentity(), "store-2");
  const auto metric = nextMetric("FPE_BACKING_STORE_IDENTITY_CHANGED");
  ASSERT_TRUE(metric) << syncPeer->transcript();
  EXPECT_EQ((*metric)["args"]["moduleName"], "fpeipcreceiver");
}

// The marker counts pages, not items: markers 0, 1 and 2 with a size of 4 give children 1 to 4, 5
// to 8 and the last 2, and only the short page is marked finished.
TEST_F(FpeIpcReceiverE2ETest, AFetchedFolderOfTenComesInPagesOfFourFourTwoEachItemDecoratedOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const FSFolderPtr folder = receiverParts->addFolder("Ten");
  for (int i = 0; i < 10; ++i) {
    receiverParts->addFile("child-" + std::to_string(i), folder);
  }
  ready("fpe-1");
  call("registerEnumerator", {{"enumeratorIdentifier", "enumerator-" + std::to_string(inodeOf(folder))},
                              {"itemInodeId", inodeOf(folder)}});

  // A page size of 0 is refused before anything is queued.
  call("enumerateFolderItemsAsync", request(inodeOf(folder), 0, 0));
  const auto refused = nextExtensionCall("reportFolderEnumerationError");
  ASSERT_TRUE(refused) << extension->transcript();

  std::vector<std::size_t> pageSizes;
  std::vector<bool> finished;
  for (std::int64_t page = 0; page < 3; ++page) {
    call("enumerateFolderItemsAsync", request(inodeOf(folder), page, 4));
    // The reply to the call only says that the request was taken. The page itself comes later as a
    // call to the extension, and the next page is not requested before it is here.
    const auto response = nextExtensionCall("reportFolderEnumerationResponse");
    ASSERT_TRUE(response) << extension->transcript();
    const json& items = (*response)["args"]["enumerationResponse"]["items"];
    pageSizes.push_back(items.size());
    finished.push_back((*response)["args"]["enumerationResponse"]["finished"].get<bool>());
  }
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(finished, (std::vector<bool>{false, false, true}));
  int decorations = 0;
  // Waits up to 10 seconds for each of the ten expected decorations, then only 200 milliseconds
  // for one too many. An eleventh would raise the count to 11 and fail the check, while a good run
  // loses just the short wait.
  while (syncPeer->waitForFields({{"event", "in"}, {"method", "iconAndMenuForNodeMetadata"}},
                                 std::chrono::milliseconds(decorations < 10 ? 10000 : 200))) {
    ++decorations;
  }
  EXPECT_EQ(decorations, 10) << syncPeer->transcript();
}

TEST_F(FpeIpcReceiverE2ETest, AWorkingSetAtTheLimitIsEnumeratedAndOneAboveStopsTheEngine) {
  options.workingSetMaxItemCount = 3;  // the root and two files
  ASSERT_NO_FATAL_FAILURE(start());
  receiverParts->addFile("one");
  receiverParts->addFile("two");
  ready("fpe-1");

  call("enumerateWorkingSetItemsAsync", request(1, 0, 10));
  // Waiting for the page first makes sure that the enumeration has run before the exit signal is
  // checked.
  EXPECT_TRUE(nextExtensionCall("reportWorkingSetEnumerationResponse")) << extension->transcript();
  EXPECT_FALSE(exitSignal.isExitTriggered());

  receiverParts->addFile("three");
  // The fourth node exceeds the limit of 3. The refusal comes back as the reply to this very call,
  // unlike the page size of 0 above, which is looked for among the calls to the extension.
  const json refused = call("enumerateWorkingSetItemsAsync", request(1, 0, 10));
  EXPECT_EQ(refused.value("type", ""), "exception") << refused;
  EXPECT_TRUE(exitSignal.isExitTriggered());
  // The signal carries the exception itself, so the code that ends the engine can tell this cause
  // from others by its type.
  EXPECT_THROW(exitSignal.throwExceptionIfSet(), FpeMaxItemCountForWorkingSetExceededException);
  EXPECT_EQ(log.count("Number of nodes in File tree exceeds the maximum item count for Working Set"), 1);
}

}  // namespace
}  // namespace kiv
