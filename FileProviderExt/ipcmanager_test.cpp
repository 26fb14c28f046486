// The IPC manager between a stub engine and a stub sync application on real sockets in a
// temporary group container.
#include "FileProviderExt/ipcmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/foundation/os.h"
#include "platform/foundation/plist.h"
#include "shared/mac/fpeutil.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using test::FolderManager;
using test::SyncServer;

// Plays the peer behind the manager's tarnel client. It answers true to every preference, while
// the manager falls back to false on errors, so a true in a test must have come over the socket.
// The mutex is needed because the server may record calls on its own thread while the test reads
// them.
class StubEngine : public FileProviderExtensionToTarnelNull {
 public:
  void fpeReady(const FpeReadyParams& params) override {
    std::lock_guard<std::mutex> lock(mutex);
    readies.push_back(params);
  }
  bool getPreference(const std::string&, const bool) override {
    ++preferenceReads;
    return true;
  }
  std::vector<FpeReadyParams> readyCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return readies;
  }
  std::atomic<int> preferenceReads{0};

 private:
  std::mutex mutex;
  std::vector<FpeReadyParams> readies;
};

// Plays the peer behind the manager's engine client. Each search gets the same id, 12, so a test
// can answer a request without looking its id up, and an abandoned search and its late answer
// share that number.
class ReadyCountingSync : public ShellToSyncNull {
 public:
  void fpeReady() override { ++readies; }
  int32_t performSearch(const std::string&, const int64_t) override { return 12; }
  void sendMetric(const std::string& moduleName, const std::string& metricName,
                  const std::map<std::string, std::string>& pairs) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored as module/metric, with a suffix only when parameters came along. Comparing with the
    // bare text therefore also proves that none were sent.
    metrics.push_back(moduleName + "/" + metricName + (pairs.empty() ? "" : " with parameters"));
  }
  std::vector<std::string> metricsSent() {
    std::lock_guard<std::mutex> lock(mutex);
    return metrics;
  }
  std::atomic<int> readies{0};

 private:
  std::mutex mutex;
  std::vector<std::string> metrics;
};

// The stub engine is served for every test, but the sync application only where a test creates a
// SyncServer. Without one, the manager's engine client cannot connect while its tarnel client can.
class IPCManagerTest : public ::testing::Test {
 protected:
  IPCManagerTest() {
    fs::create_directories(folders_ / "tmp");
    domain_.identifier = "kiv";
    domain_.displayName = "Kiv Drive";
    auto folders = std::make_shared<FolderManager>(domain_, folders_ / "state", folders_ / "tmp");
    domainManager_ =
        std::make_shared<DomainManager>(domain_, [folders](const fp::Domain&) { return folders; });
    manager_ = std::make_shared<IPCManager>(domainManager_, std::make_shared<FpeIdentifier>("uuid-1"));
    manager_->setTarnelToFpeServerDelegate(tarnelDelegate_);
    manager_->setEngineToFpeServerDelegate(engineDelegate_);
    // Started before any set-up, because the manager's tarnel client needs a listening peer to
    // connect to.
    engineServer_ = ThriftService::start("FpeToTarnel", "Kiv Drive",
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
  }
  // The manager's links go down on its own queue and before the stub's server stops. The version
  // override is global to the process, so it is cleared lest the next test inherit it.
  ~IPCManagerTest() override {
    manager_->queue().sync([&] { manager_->shutdownConnections(true); });
    engineServer_->stop();
    kp::os::setVersionForTesting(std::nullopt);
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Declared after container_, whose path it reads, and initialized before the constructor body
  // starts a server that looks for the group container. Destruction runs in reverse, so the
  // variable is restored before the directory goes.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;
  test::LogLines log_;
  fp::Domain domain_;
  std::shared_ptr<DomainManager> domainManager_;
  // The fixture holds the delegates strongly because the manager's slots are weak; the engine slot
  // would expire at once without this.
  std::shared_ptr<test::NullTarnelToFpeDelegate> tarnelDelegate_ =
      std::make_shared<test::NullTarnelToFpeDelegate>();
  std::shared_ptr<test::NullEngineToFpeDelegate> engineDelegate_ =
      std::make_shared<test::NullEngineToFpeDelegate>();
  std::shared_ptr<StubEngine> engine_ = std::make_shared<StubEngine>();
  std::shared_ptr<ReadyCountingSync> sync_ = std::make_shared<ReadyCountingSync>();
  std::shared_ptr<ThriftService> engineServer_;
  std::shared_ptr<IPCManager> manager_;
};

TEST_F(IPCManagerTest, SetUpListensAndAnnouncesTheExtensionToBothPeers) {
  SyncServer sync(container_.path() / "s", sync_);
  manager_->queue().sync([&] { manager_->setupConnections(); });
  EXPECT_TRUE(fs::is_socket(container_.path() / ".Kiv_TarnelToFpe"));
  EXPECT_TRUE(fs::is_socket(container_.path() / ".Kiv_EngineToFpe"));
  const auto readies = engine_->readyCalls();
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].identifier, "uuid-1");
  EXPECT_EQ(readies[0].tempStorageDir, (folders_ / "tmp").string());
  EXPECT_EQ(sync_->readies.load(), 1);

  // Clients dropped, servers kept: the next caller reconnects and both peers hear fpeReady again.
  manager_->queue().sync([&] { manager_->shutdownConnections(false); });
  EXPECT_TRUE(manager_->queue().syncValue([&] { return manager_->getFpeToTarnelClient(); }));
  EXPECT_TRUE(manager_->queue().syncValue([&] { return manager_->getFpeToEngineClient(); }));
  EXPECT_EQ(engine_->readyCalls().size(), 2u);
  EXPECT_EQ(sync_->readies.load(), 2);

  // Searches go out through the sync application and wait for its answer.
  std::vector<std::string> outcomes;
  auto record = [&](const std::optional<SearchPageResponse>& page, const auto&) {
    outcomes.push_back(page ? "page " + std::to_string(page->requestId) : "error");
  };
  EXPECT_EQ(manager_->performSearch("report", 10, record), 12);
  EXPECT_TRUE(outcomes.empty());
  manager_->handleSearchResponse(12, ResolvedSearchResults());
  EXPECT_THAT(outcomes, ::testing::ElementsAre("page 12"));
  // A search given up leaves nothing behind for its late answer.
  EXPECT_TRUE(manager_->abandonSearch(manager_->performSearch("report", 10, record)));
  manager_->handleSearchResponse(12, ResolvedSearchResults());
  EXPECT_EQ(outcomes.size(), 1u);
  // Each search tells the sync application that one started (one-way: it may be on its way).
  const std::vector<std::string> started(2, "IPCManager/FPE_SPOTLIGHT_SEARCH_INITIATED");
  EXPECT_TRUE(kiv::test::waitUntil([&] { return sync_->metricsSent() == started; }))
      << ::testing::PrintToString(sync_->metricsSent());
}

TEST_F(IPCManagerTest, WithoutTheSyncApplicationEachCallerTriesOnceAndTheEngineLinkStays) {
  manager_->queue().sync([&] { manager_->setupConnections(); });
  EXPECT_EQ(log_.count("Engine client could not be initialized"), 1);
  // The pointer is kept to compare it at the end: the same object means that the failing engine
  // attempts did not rebuild the tarnel link.
  auto tarnel = manager_->queue().syncValue([&] { return manager_->getFpeToTarnelClient(); });
  // Set-up has already logged the failure once, so the count after each further call equals
  // attempt: 2, then 3. A getter that retried internally would log more, and one that gave up
  // without trying would log less.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    EXPECT_THROW(manager_->queue().sync([&] { manager_->getFpeToEngineClient(); }), FpeError);
    EXPECT_EQ(log_.count("Engine client could not be initialized"), attempt);
  }
  EXPECT_EQ(manager_->queue().syncValue([&] { return manager_->getFpeToTarnelClient(); }), tarnel);
  EXPECT_EQ(engine_->readyCalls().size(), 1u);
}

TEST_F(IPCManagerTest, FeatureSwitchesAreCachedAndKnownFoldersNeedMacOS15) {
  manager_->queue().sync([&] { manager_->setupTarnelConnectionsInternal(); });
  // The first call reads from the stub and the second is answered from the cache, which leaves the
  // read count at 1. The pushed false then replaces the cached true without another read.
  EXPECT_TRUE(manager_->isSpotlightSearchIntegrationEnabled());
  EXPECT_TRUE(manager_->isSpotlightSearchIntegrationEnabled());
  EXPECT_EQ(engine_->preferenceReads.load(), 1);
  manager_->setSpotlightSearchIntegrationEnabled(false);
  EXPECT_FALSE(manager_->isSpotlightSearchIntegrationEnabled());
  EXPECT_EQ(log_.count("Spotlight search integration feature flip pushed from Tarnel: false"), 1);

  // On 14 the version test answers alone, so the count stays at 1. On 15 this switch has its own
  // empty cache, and one read brings the count to 2.
  kp::os::setVersionForTesting(kp::os::Version{14, 0, 0});
  EXPECT_FALSE(manager_->isMacKnownFolderRedirectionEnabled());
  EXPECT_EQ(engine_->preferenceReads.load(), 1);
  kp::os::setVersionForTesting(kp::os::Version{15, 0, 0});
  EXPECT_TRUE(manager_->isMacKnownFolderRedirectionEnabled());
  EXPECT_EQ(engine_->preferenceReads.load(), 2);
}

TEST_F(IPCManagerTest, TheEngineHearsTheSharedFolderOfTheDomainsVolume) {
  struct Case {
    const char* name;
    int osMajor;
    const char* folder;  // below the test's folders
  };
  const Case cases[] = {
      {"external volume", 15, "state/fpeShare"},
      {"external volume on macOS 14 counts as internal", 14, "tmp"},
  };
  // Only the volume entry differs from the fixture's domain. The display name is the same, so the
  // client still finds the fixture's stub engine.
  fp::Domain external = domain_;
  external.userInfo[FPEUtil::volumeUUIDKey()] = "2C1A-0000";
  auto folders = std::make_shared<FolderManager>(external, folders_ / "state", folders_ / "tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp::os::setVersionForTesting(kp::os::Version{c.osMajor, 0, 0});
    // A fresh manager per case starts without a client, so its set-up is certain to send an
    // fpeReady of its own.
    auto manager = std::make_shared<IPCManager>(
        std::make_shared<DomainManager>(external, [folders](const fp::Domain&) { return folders; }),
        std::make_shared<FpeIdentifier>("uuid-2"));
    manager->setTarnelToFpeServerDelegate(tarnelDelegate_);
    manager->queue().sync([&] { manager->setupTarnelConnectionsInternal(); });
    const auto readies = engine_->readyCalls();
    ASSERT_FALSE(readies.empty());
    // The stub collects calls across both cases, so the latest entry is the one that belongs to
    // this case.
    EXPECT_EQ(readies.back().tempStorageDir, (folders_ / c.folder).string());
    // Stopping the servers as well ends this case's listener before the next manager starts one
    // for the same domain name.
    manager->queue().sync([&] { manager->shutdownConnections(true); });
  }
  EXPECT_TRUE(fs::is_directory(folders_ / "state/fpeShare"));
}

TEST_F(IPCManagerTest, TheMarmoSwitchComesFromTheGroupsConfigFile) {
  EXPECT_FALSE(IPCManager::isMarmoIPCEnabled());
  // With no config file the switch is off, so set-up does not create a handler at all.
  manager_->queue().sync([&] { manager_->setupConnections(); });
  EXPECT_FALSE(manager_->marmoIPCHandler());

  // The running manager picks the change up without a restart, because the file is read at each
  // set-up.
  kp::writePlistAtomic(container_.path() / "config.plist", {{"EnableMarmoIPC", kp::Value(true)}});
  EXPECT_TRUE(IPCManager::isMarmoIPCEnabled());
  EXPECT_EQ(log_.count("marmo IPC override is true"), 1);
  // Without its delegate the channel stays closed.
  manager_->queue().sync([&] { manager_->setupConnections(); });
  EXPECT_EQ(log_.count("FPE marmo server delegate missing."), 1);
  EXPECT_FALSE(manager_->marmoIPCHandler());

  auto marmo = std::make_shared<test::FakeMarmoDelegate>();
  manager_->setMarmoToFpeServerDelegate(marmo);
  manager_->queue().sync([&] { manager_->setupConnections(); });
  auto handler = manager_->marmoIPCHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->isListening(), KIV_MARMO_IPC != 0) << "a build without the channel never listens";
  // A reset stops it listening and keeps it.
  manager_->queue().sync([&] { manager_->shutdownConnections(false); });
  EXPECT_FALSE(handler->isListening());
  EXPECT_EQ(manager_->marmoIPCHandler(), handler);
  // Stopping a handler that is already idle is allowed and only logs a line.
  handler->stopListening();
  EXPECT_EQ(log_.count("Thumbnail Observer not set, doing nothing"), 1);
}

TEST_F(IPCManagerTest, AnEmptiedDelegateSlotIsRestoredFromTheStoredInstance) {
  // Null empties the weak slot, but the instance given in the fixture is still stored, since no
  // set-up has run yet.
  manager_->setTarnelToFpeServerDelegate(nullptr);
  manager_->queue().sync([&] { manager_->setupTarnelConnectionsInternal(); });
  EXPECT_EQ(log_.count("Restoring delegate from stored FPE instance"), 1);
  // Only the tarnel link is set up here, so the metric about the restored delegate has no engine
  // client to go through.
  EXPECT_EQ(log_.count("Can't send metric as engine IPC isn't setup"), 1);
  EXPECT_EQ(engine_->readyCalls().size(), 1u);
  // Nothing is stored any more: a second loss is not recovered.
  manager_->queue().sync([&] { manager_->shutdownConnections(true); });
  manager_->setTarnelToFpeServerDelegate(nullptr);
  // The first set-up released the manager's strong copy and the slot is empty again, so the next
  // one stops before it starts a server or connects.
  tarnelDelegate_.reset();
  manager_->queue().sync([&] { manager_->setupTarnelConnectionsInternal(); });
  EXPECT_EQ(log_.count("FPE server delegate missing and could not be recovered"), 1);
}

}  // namespace
}  // namespace kiv::extension
