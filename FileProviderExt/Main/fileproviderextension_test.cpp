// The principal class against a scripted engine and sync application on real sockets: start-up,
// resets, the framework's custom actions and suppression, and the routing rules of the pushes.
#include "FileProviderExt/Main/fileproviderextension.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProviderExt/Services/globalprogressobserver.h"
#include "FileProviderExt/Services/materializedsetenumeratorobserver.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/enumerationtestsupport.h"
#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "FileProviderExtensionToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "platform/defaults/userdefaults.h"
#include "platform/foundation/uti.h"
#include "shared/IPC/groupsocketpath.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

// The name does double duty: it is the domain's display name and the key under which the scripted
// engine starts and the socket paths are computed. If these differed, the extension and the test
// peers would look for each other on different sockets.
constexpr const char* kExtDisplayName = "Kiv Drive";

// Records what the extension asks of the engine; keeps the preferences it is given.
class ExtScriptedEngine : public FileProviderExtensionToTarnelNull {
 public:
  void fpeReady(const FpeReadyParams& params) override {
    // The handlers and the copying readers below share this mutex, because the server may run a
    // handler while the test body is reading.
    std::lock_guard<std::mutex> lock(mutex);
    ready.push_back(params);
  }
  int64_t itemCreated(const FpeNodeMetadata& metadata) override {
    std::lock_guard<std::mutex> lock(mutex);
    created.push_back(metadata);
    // Hands out inodes in order of arrival. Starting from 100, the first folder a test creates
    // gets 101 and the second 102, and the tests build their reports from those numbers.
    return ++lastInode;
  }
  void performFpeAction(const std::vector<int64_t>& inodeIds,
                        const CloudProviderContextMenuItem::type menuItem) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The call is recorded before the refusal is considered, so a refused action still shows up in
    // actionCalls.
    actions.emplace_back(inodeIds, menuItem);
    if (refuseActions) {
      throw std::runtime_error("refused");
    }
  }
  // The engine keeps keys of its own that no one else may change.
  void setPreference(const std::string& key, const bool value) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The throw comes before the write, so the seeded true survives and the caller sees a failed
    // call. This is how a test tells a refused change from an accepted one.
    if (key == "mfoEnabled") {
      throw std::runtime_error("engine-owned preference");
    }
    preferences[key] = value;
  }
  bool getPreference(const std::string& key, const bool defaultValue) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = preferences.find(key);
    // A key that was never set answers with the caller's own default, so a fresh engine says
    // whatever the extension passes for an unknown suppression identifier.
    return it == preferences.end() ? defaultValue : it->second;
  }
  void importDidFinish() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++importsFinished;
  }

  // Returns a copy taken under the lock, so a test can inspect the announcements while further
  // calls arrive.
  std::vector<FpeReadyParams> readyCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return ready;
  }
  std::vector<std::pair<std::vector<int64_t>, CloudProviderContextMenuItem::type>> actionCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return actions;
  }

  std::mutex mutex;
  std::vector<FpeReadyParams> ready;
  std::vector<FpeNodeMetadata> created;
  std::vector<std::pair<std::vector<int64_t>, CloudProviderContextMenuItem::type>> actions;
  // Seeded with true so that an attempt to store false has a visible outcome: if the value is
  // still true afterwards, the refusal held.
  std::map<std::string, bool> preferences{{"mfoEnabled", true}};
  bool refuseActions = false;
  int importsFinished = 0;
  int64_t lastInode = 100;
};

// Counts the announcements the sync application receives. The counter is atomic because the server
// raises it while the test body reads it.
class ExtScriptedSync : public ShellToSyncNull {
 public:
  void fpeReady() override { ++readyCalls; }
  std::atomic<int> readyCalls{0};
};

// Whether a server accepts connections on the socket.
bool acceptsConnections(const fs::path& path) {
  // If no descriptor can be had, fd is -1, the connect below fails as well and the answer is
  // false.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back from the copy, so sun_path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Connecting says more than looking for the file: a socket file left behind by a stopped server
  // still exists, but refuses connections.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The framework's global progress of both kinds; no materialized-items enumerator.
class ExtFramework : public FileProviderManagerProtocol {
 public:
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override { return nullptr; }
  std::shared_ptr<kp::Progress> globalProgress(fp::FileOperationKind kind) override {
    // Each kind gets its own progress object, so the upload and download observers never watch the
    // same one. Any kind other than uploading is answered with the download progress.
    return kind == fp::FileOperationKind::uploading ? uploads : downloads;
  }
  std::shared_ptr<kp::Progress> uploads = std::make_shared<kp::Progress>();
  std::shared_ptr<kp::Progress> downloads = std::make_shared<kp::Progress>();
};

// Holds both scripted peers and the extension in temporary directories. The sync server runs from
// construction, while each test chooses when the engine appears, through start or startEngine.
// Pushes reach the extension either over its real socket or by direct calls to its delegate
// methods.
class FileProviderExtensionTest : public ::testing::Test {
 protected:
  FileProviderExtensionTest() {
    // The folder manager is given this directory as its temporary storage, and the extension later
    // announces the path to the engine, so it is made before any test starts.
    fs::create_directories(folders_.path() / "tmp");
    domain_.identifier = "kiv";
    domain_.displayName = kExtDisplayName;
  }
  ~FileProviderExtensionTest() override {
    // The extension goes down before the engine server. In the other order the lost link would
    // trigger a reset in the middle of the teardown. Both pointers may be null, since a test can
    // release the extension itself or never start an engine.
    if (extension_) {
      extension_->invalidate();
      extension_.reset();
    }
    if (engineServer_) {
      engineServer_->stop();
    }
  }

  void startEngine() {
    // Each start serves the same engine_ object, so its records and preferences outlive a stop.
    // After a restart the ready list therefore holds the old announcement and the new one.
    engineServer_ = ThriftService::start("FpeToTarnel", kExtDisplayName,
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
    ASSERT_TRUE(engineServer_);
  }
  void start(bool withEngine = true) {
    // The engine has to listen before make runs, because the links are attempted during
    // construction. With false, the instance starts unlinked, or uses a server that the test has
    // already put in place.
    if (withEngine) {
      startEngine();
    }
    auto manager =
        std::make_shared<test::FolderManager>(domain_, folders_.path() / "state", folders_.path() / "tmp");
    extension_ = FileProviderExtension::make(domain_, manager, framework_);
  }
  static fs::path serverSocket(const std::string& pipeName) {
    return ipc::groupSocketPath(pipeName, kExtDisplayName, true);
  }
  // A new folder in the root, parked until the engine reports it.
  void createFolder(const std::string& systemId, test::Answers& answers) {
    // Reserves the next slot in answers, so the first folder is awaited as 0 and the second as 1.
    // The engine has recorded the creation when createItem returns, but the completion stays
    // parked until a report or a reset.
    auto answer = answers.completion();
    extension_->createItem(
        test::newItem(systemId, systemId, fp::kRootContainerItemIdentifier, kp::uti::kFolder),
        test::kNewItemFields, std::nullopt, 0, {},
        [answer](fp::ItemPtr item, fp::ItemFields pending, bool fetch, std::optional<fp::Error> e) {
          // The framework's error is rebuilt as an FpeError with the same domain and code, because
          // that is the type the shared recorder takes.
          answer(item, pending, fetch,
                 e ? std::optional<FpeError>(FpeError(e->domain, e->code)) : std::nullopt);
        });
  }
  // A one-way push of the engine to the extension's server.
  static void pushToExtension(const std::function<void(TarnelToFileProviderExtensionClient&)>& call) {
    // Opens a fresh connection for each push, as the engine would. The calls are one-way, so
    // returning does not mean the extension has handled them; callers must wait for a visible
    // effect.
    auto channel = ipc::createClient(serverSocket("TarnelToFpe").string());
    channel.transport->open();
    TarnelToFileProviderExtensionClient client(channel.protocol);
    call(client);
    channel.transport->close();
  }
  TarnelToFpeNodeMetadata reportFor(int64_t inodeId, const std::string& systemId) {
    auto record = test::tarnelRecord(inodeId, 2, systemId, ItemType::FOLDER);
    // The generated setter is used rather than the plain member: for an optional Thrift field it
    // also raises the flag without which the value is not written to the wire.
    record.__set_systemId(systemId);
    return record;
  }

  // Members are built in this order, and it matters: the log capture comes before anything that
  // logs, and the container directory and its environment variable come before the sync server and
  // the extension that depend on them.
  test::LogLines log_;
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;
  fp::Domain domain_;
  std::shared_ptr<ExtScriptedEngine> engine_ = std::make_shared<ExtScriptedEngine>();
  std::shared_ptr<ExtScriptedSync> sync_ = std::make_shared<ExtScriptedSync>();
  test::SyncServer syncServer_{container_.path() / "s", sync_};
  std::shared_ptr<ThriftService> engineServer_;
  std::shared_ptr<ExtFramework> framework_ = std::make_shared<ExtFramework>();
  std::shared_ptr<FileProviderExtension> extension_;
};

TEST_F(FileProviderExtensionTest, StartUpAnnouncesTheInstanceOnceToEachPeer) {
  start();
  const auto ready = engine_->readyCalls();
  // Read without waiting, because make returns only after the links have been attempted. Exactly
  // one entry also rules out a repeated announcement.
  ASSERT_EQ(ready.size(), 1u);
  const std::string id = extension_->identifier();
  EXPECT_EQ(ready[0].identifier, id);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
  EXPECT_EQ(ready[0].tempStorageDir, (folders_.path() / "tmp").string());
  EXPECT_EQ(sync_->readyCalls.load(), 1);
  EXPECT_TRUE(acceptsConnections(serverSocket("TarnelToFpe")));
  EXPECT_TRUE(acceptsConnections(serverSocket("EngineToFpe")));
  EXPECT_TRUE(extension_->globalProgressObserver()->isObserving());
  // The framework here gives no materialized-items enumerator, yet the observer must still count
  // as live. Only a reset invalidates it.
  EXPECT_FALSE(extension_->materializedSetEnumeratorObserver()->isInvalidated());
}

TEST_F(FileProviderExtensionTest, AResetFailsParkedWorkAndTheOldIdentitysReportsAreDropped) {
  start();
  test::Answers answers;
  createFolder("tmp-a", answers);
  ASSERT_EQ(engine_->created.size(), 1u);
  const std::string before = extension_->identifier();

  // Calls the delegate method directly, so the reset is tested while both peers are in fact still
  // running.
  extension_->streamEnded();
  const auto failed = answers.await(0);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code(), fp::code::kServerUnreachable);
  EXPECT_NE(extension_->identifier(), before);
  EXPECT_FALSE(extension_->globalProgressObserver()->isObserving());
  EXPECT_FALSE(extension_->downloadGlobalProgressObserver()->isObserving());
  EXPECT_TRUE(extension_->materializedSetEnumeratorObserver()->isInvalidated());
  // The servers stay up through a stream's end.
  EXPECT_TRUE(acceptsConnections(serverSocket("TarnelToFpe")));
  EXPECT_TRUE(acceptsConnections(serverSocket("EngineToFpe")));

  // The next request links back under the new identity; a report for the old one finds nothing.
  createFolder("tmp-b", answers);
  // One announcement came from start-up and one from the relink that the second folder caused.
  const auto ready = engine_->readyCalls();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].identifier, extension_->identifier());
  // The engine's reports come through the extension's server, which the stream's end kept.
  pushToExtension([&](TarnelToFileProviderExtensionClient& engine) {
    // Everything in this report fits the parked folder, inode 102 and its system id included,
    // except the identity. Only the identity can therefore be the reason it is dropped.
    engine.reportOperationCompleted(reportFor(102, "tmp-b"), false, before);
  });
  // The push is one-way, so the log line is the sign that the report has been handled. Checking
  // the answer count earlier would prove nothing.
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return log_.startsWith("Will not call completion handler because of incorrect FPE identifier:  " +
                           before);
  }));
  // The one answer is the failure of tmp-a; tmp-b is still parked.
  EXPECT_EQ(answers.count(), 1u);
  pushToExtension([&](TarnelToFileProviderExtensionClient& engine) {
    engine.reportOperationCompleted(reportFor(102, "tmp-b"), false, extension_->identifier());
  });
  const auto done = answers.await(1);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->error);
  ASSERT_TRUE(done->item);
  // On completion the item is known by its inode in decimal, 102, and no longer by the template's
  // identifier tmp-b.
  EXPECT_EQ(done->item->itemIdentifier(), "102");

  // Invalidation stops both servers; a second reset finds nothing more to do.
  extension_->invalidate();
  EXPECT_FALSE(acceptsConnections(serverSocket("TarnelToFpe")));
  EXPECT_FALSE(acceptsConnections(serverSocket("EngineToFpe")));
  // Still one answer per folder: invalidation must not complete again what the first reset or the
  // report has already completed.
  EXPECT_EQ(answers.count(), 2u);
}

TEST_F(FileProviderExtensionTest, AnEngineThatGoesAwayResetsTheInstanceUntilItIsBack) {
  start();
  test::Answers answers;
  createFolder("tmp-a", answers);
  const std::string before = extension_->identifier();

  // Ends the link from the engine's side. The extension notices on its own, so the test waits for
  // the parked folder to fail before it reads the identity. This relies on the new identity being
  // in place by then.
  engineServer_->stop();
  const auto failed = answers.await(0);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code(), fp::code::kServerUnreachable);
  EXPECT_NE(extension_->identifier(), before);

  startEngine();
  // Any request that needs the engine links back first. This one blocks until it is answered, so
  // the second announcement can be read straight afterwards.
  extension_->setInteractionSuppressed(true, "quota-warning");
  const auto ready = engine_->readyCalls();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].identifier, extension_->identifier());
  EXPECT_TRUE(extension_->isInteractionSuppressed("quota-warning"));
}

TEST_F(FileProviderExtensionTest, TheUploadObserverHearsOnceNoCreationWaitsAnyMore) {
  start();
  test::Answers answers;
  createFolder("tmp-a", answers);
  createFolder("tmp-b", answers);
  const std::string drained = "GlobalProgressObserver: all uploading operations drained, re-reading progress";
  // The first folder got 101 and the second 102. Completing 101 leaves one creation waiting, so
  // the drained message must not appear yet.
  extension_->reportOperationCompleted(reportFor(101, "tmp-a"), false, extension_->identifier());
  ASSERT_TRUE(answers.await(0));
  // An empty block run synchronously on the observer's queue lets everything queued earlier
  // finish. Without it, a count of zero could just mean that the check had not run yet.
  extension_->globalProgressObserver()->queue().sync([] {});
  EXPECT_EQ(log_.count(drained), 0);
  extension_->reportOperationCompleted(reportFor(102, "tmp-b"), false, extension_->identifier());
  ASSERT_TRUE(answers.await(1));
  extension_->globalProgressObserver()->queue().sync([] {});
  EXPECT_EQ(log_.count(drained), 1);
}

TEST_F(FileProviderExtensionTest, AFolderListingTravelsThroughTheEnginesPushes) {
  // This engine answers a listing by pushing to the extension's own server, so it needs that
  // socket's path. It takes the place of engine_, which is why start is called with false below.
  auto engine = std::make_shared<test::EnumEngine>(serverSocket("TarnelToFpe"));
  // Inode 2 is the root, and its listing holds three children, which the observer later sees as
  // 100, 101 and 102.
  engine->listings[2] = test::records(2, 3);
  engineServer_ = ThriftService::start("FpeToTarnel", kExtDisplayName,
                                       std::make_shared<FileProviderExtensionToTarnelProcessor>(engine));
  ASSERT_TRUE(engineServer_);
  start(false);
  std::optional<fp::Error> error;
  auto root = extension_->enumerator(fp::kRootContainerItemIdentifier, {}, error);
  ASSERT_TRUE(root) << error->description;
  auto observer = std::make_shared<test::PageRecorder>();
  root->enumerateItems(observer, fp::initialPageSortedByName());
  ASSERT_TRUE(observer->awaitEnds(1));
  {
    // The pages are delivered outside the test body, so the recorder's fields are read under its
    // mutex.
    std::lock_guard<std::mutex> lock(observer->mutex_);
    EXPECT_FALSE(observer->error);
    EXPECT_EQ(observer->identifiers, (std::vector<std::string>{"100", "101", "102"}));
    EXPECT_FALSE(observer->nextPage);
  }
  root->invalidate();

  // The manager's refusal reaches the framework as its error.
  EXPECT_FALSE(extension_->enumerator(fp::kTrashContainerItemIdentifier, {}, error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, fp::kCocoaErrorDomain);
  EXPECT_EQ(error->code, fp::code::kCocoaFeatureUnsupported);
}

// One row of the table below. The sent and description fields are independent: a partly valid
// selection has both an engine call and an error.
struct ActionCase {
  const char* name;
  std::string suffix;  // after the bundle identifier
  std::vector<std::string> items;
  std::vector<int64_t> sent;               // empty: no engine call
  std::optional<std::string> description;  // none: success
};

TEST_F(FileProviderExtensionTest, CustomActionsFollowTheMultiItemRuleAndNameWhatFailed) {
  start();
  const std::string prefix = FpeUtils::mainBundleIdentifier();
  const std::string single = " action could not be performed on the selected item";
  const std::string plural = " action could not be performed on some of the selected items";
  const std::string working = fp::kWorkingSetContainerItemIdentifier;
  // In the three-item row the working set and abc are dropped and only 19 is sent, yet the
  // completion still gets the plural error. Share with two items sends nothing and gets the
  // singular text, since only multi-item actions accept a larger selection.
  const std::vector<ActionCase> cases = {
      {"one item", ".Share", {"17"}, {17}, std::nullopt},
      {"the root", ".MarkForOffline", {fp::kRootContainerItemIdentifier}, {2}, std::nullopt},
      {"two items, single-item action", ".Share", {"17", "18"}, {}, "Share" + single},
      {"two items, multi-item action", ".HideContent", {"17", "18"}, {17, 18}, std::nullopt},
      {"two of three are no inodes",
       ".MarkForOffline",
       {working, "abc", "19"},
       {19},
       *FpeUtils::titleForAction(prefix + ".MarkForOffline") + plural},
      {"no menu item", ".NoSuchAction", {"17"}, {}, "Unknown Action" + single},
      {"only the working set", ".Share", {working}, {}, "Share" + single},
      {"no item", ".Share", {}, {}, "Share" + single},
  };
  for (const auto& c : cases) {
    // The engine's record grows across the rows, so each row compares with the count before its
    // own call.
    const auto before = engine_->actionCalls().size();
    std::vector<std::optional<fp::Error>> answers;
    auto progress = extension_->performAction(prefix + c.suffix, c.items,
                                              [&](std::optional<fp::Error> e) { answers.push_back(e); });
    // Checked right after the call, because performAction runs the completion before it returns.
    // The vector would also reveal a second call.
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(progress->totalUnitCount(), 0) << c.name;
    const auto calls = engine_->actionCalls();
    if (c.sent.empty()) {
      EXPECT_EQ(calls.size(), before) << c.name;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.name;
      EXPECT_EQ(calls.back().first, c.sent) << c.name;
    }
    if (!c.description) {
      EXPECT_FALSE(answers[0]) << c.name;
      continue;
    }
    ASSERT_TRUE(answers[0]) << c.name;
    EXPECT_EQ(answers[0]->domain, fp::kFileProviderErrorDomain) << c.name;
    EXPECT_EQ(answers[0]->code, fp::code::kServerUnreachable) << c.name;
    EXPECT_EQ(answers[0]->description, *c.description) << c.name;
  }

  // An engine that refuses the action: the single-item text.
  engine_->refuseActions = true;
  std::optional<fp::Error> refused;
  extension_->performAction(prefix + ".Share", {"17"}, [&](std::optional<fp::Error> e) { refused = e; });
  ASSERT_TRUE(refused);
  // The inode was valid and did reach the engine, so a refusal by the engine reads the same to the
  // user as a selection that was never sent.
  EXPECT_EQ(refused->description, "Share" + single);
  EXPECT_TRUE(
      log_.startsWith("Failed to perform action " + prefix + ".Share on selected inodeIds: 17. With error:"));
}

TEST_F(FileProviderExtensionTest, SuppressionIsAnEnginePreferenceAndEngineKeysStayItsOwn) {
  start();
  EXPECT_FALSE(extension_->isInteractionSuppressed("quota-warning"));
  extension_->setInteractionSuppressed(true, "quota-warning");
  EXPECT_TRUE(extension_->isInteractionSuppressed("quota-warning"));
  extension_->setInteractionSuppressed(false, "quota-warning");
  EXPECT_FALSE(extension_->isInteractionSuppressed("quota-warning"));

  // The setter returns nothing, so the refusal shows only in the log and in the value, which stays
  // true.
  extension_->setInteractionSuppressed(false, "mfoEnabled");
  EXPECT_TRUE(log_.startsWith("Failed to perform action mfoEnabled: "));
  EXPECT_TRUE(extension_->isInteractionSuppressed("mfoEnabled"));
}

TEST_F(FileProviderExtensionTest, WithoutTheEngineEveryRequestGetsItsNeutralAnswerOnce) {
  start(false);
  EXPECT_TRUE(engine_->readyCalls().empty());
  // The two links are independent: a missing engine does not keep the instance from announcing
  // itself to the sync application.
  EXPECT_EQ(sync_->readyCalls.load(), 1);

  EXPECT_FALSE(extension_->isInteractionSuppressed("quota-warning"));
  EXPECT_TRUE(log_.startsWith("Failed to perform action quota-warning: "));
  extension_->setInteractionSuppressed(true, "quota-warning");
  int imports = 0;
  extension_->importDidFinish([&] { ++imports; });
  // The completion runs although the engine could not be told; the failure goes to the log only.
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(log_.count("domain: " + FileProviderExtension::describeDomain(domain_) +
                       ", Failed to notify tarnel that import finished."),
            1);
  std::vector<std::optional<fp::Error>> actions;
  extension_->performAction(FpeUtils::mainBundleIdentifier() + ".Share", {"17"},
                            [&](std::optional<fp::Error> e) { actions.push_back(e); });
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_TRUE(actions[0]);
  EXPECT_EQ(actions[0]->code, fp::code::kServerUnreachable);
  EXPECT_FALSE(extension_->getTarnelToFpeNodeMetadata(17));
  EXPECT_TRUE(log_.startsWith("Failed to get item for inodeId 17: "));
  int materialized = 0;
  extension_->materializedItemsDidChange([&] { ++materialized; });
  EXPECT_EQ(materialized, 1);

  // Once the engine listens, the next request links up and is served.
  startEngine();
  extension_->setInteractionSuppressed(true, "quota-warning");
  EXPECT_TRUE(extension_->isInteractionSuppressed("quota-warning"));
  // The failed attempts above announced nothing, so the first successful link accounts for the
  // only entry.
  EXPECT_EQ(engine_->readyCalls().size(), 1u);
}

TEST_F(FileProviderExtensionTest, EnumerationResultsOfADisconnectedDomainAreDropped) {
  const std::vector<std::string> calls = {
      "reportFolderEnumerationResponse",     "reportFolderChangeEnumerationResponse",
      "reportWorkingSetEnumerationResponse", "reportWorkingSetChangeEnumerationResponse",
      "reportFolderEnumerationError",        "reportFolderChangeEnumerationError",
      "reportWorkingSetEnumerationError",    "reportWorkingSetChangeEnumerationError"};
  // Empty payloads are enough here, since the test asks only whether each push gets past the check
  // for a disconnected domain.
  auto pushAll = [](FileProviderExtension& e) {
    e.reportFolderEnumerationResponse({});
    e.reportFolderChangeEnumerationResponse({});
    e.reportWorkingSetEnumerationResponse({});
    e.reportWorkingSetChangeEnumerationResponse({});
    e.reportFolderEnumerationError({}, EnumerationError::UNKNOWN);
    e.reportFolderChangeEnumerationError({});
    e.reportWorkingSetEnumerationError({}, EnumerationError::UNKNOWN);
    e.reportWorkingSetChangeEnumerationError({});
  };
  start();
  pushAll(*extension_);
  for (const auto& call : calls) {
    EXPECT_EQ(log_.count("Skipping " + call + " due to domain disconnected"), 0) << call;
  }
  // The instance keeps its own constant copy of the domain, so changing the flag takes a new
  // instance. The old one is shut down first because both would serve the same socket paths.
  extension_->invalidate();
  extension_.reset();

  domain_.isDisconnected = true;
  // The engine from the first start is still running, so it must not be started again.
  start(false);
  pushAll(*extension_);
  for (const auto& call : calls) {
    EXPECT_EQ(log_.count("Skipping " + call + " due to domain disconnected"), 1) << call;
  }
}

TEST_F(FileProviderExtensionTest, TheEnginesBlockedProcessesReplaceTheBuiltInList) {
  start();
  // Gives the length of the stored list, or none when the key is missing or holds something other
  // than an array. An empty list, 0, is thus distinct from no list at all.
  const auto stored = [] {
    const auto value = kp::UserDefaults::standard()->object(HydrationDenylist::kDefaultsKey);
    const auto* names = value ? std::get_if<kp::Array>(&*value) : nullptr;
    return names ? std::optional<std::size_t>(names->size()) : std::nullopt;
  };
  EXPECT_EQ(stored(), HydrationDenylist::getMacHydrationDenylist().size());
  // An empty list denies no process any more.
  pushToExtension([](TarnelToFileProviderExtensionClient& engine) { engine.setFPEBlockedProcesses({}); });
  EXPECT_TRUE(kiv::test::waitUntil([&] { return stored() == std::optional<std::size_t>(0); }));
}

TEST_F(FileProviderExtensionTest, NegativeNumbersFromTheEngineAreRejected) {
  start();
  // The inode and the total are valid, so the -1 alone causes the rejection. Converted to an
  // unsigned 64-bit count it would become 18446744073709551615.
  extension_->reportFetchItemContentsProgress(5, -1, 10);
  extension_->zipFolderContentsResponse(-3, ZipUnzipErrorReason::NONE, "");
  // Carries the current identity, so the report cannot be dropped for being stale and the negative
  // inode is the only ground left.
  extension_->reportOperationCompletedForItemNotFoundUsingInodeId(-7, extension_->identifier());
  EXPECT_EQ(log_.count("Rejecting reportFetchItemContentsProgress: negative bytesCompleted -1"), 1);
  EXPECT_EQ(log_.count("Rejecting zipFolderContentsResponse: negative zipRequestId -3"), 1);
  EXPECT_EQ(log_.count("Rejecting reportOperationCompletedForItemNotFoundUsingInodeId: negative inodeId -7"),
            1);
}

}  // namespace
}  // namespace kiv::extension
