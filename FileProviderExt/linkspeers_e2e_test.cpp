// The IPC manager among the stand-in peers run as processes: kiv-enginepeer plays the engine (its
// pushes scripted line by line), kiv-syncpeer the sync application (its answers scripted), so that
// each can go away or send what the real ones would not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/linkshosttestsupport.h"
#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace fpctl = kiv::platform::fileprovider::control;
using kiv::e2e::ChildProcess;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Upper bound for a single wait on a peer. Such waits end as soon as the awaited event shows up,
// so a passing run does not spend the ten seconds.
constexpr milliseconds kPeerTimeout{10000};
// The hosted manager is built with this identity. The engine peer must see it in fpeReady's
// readyParams, and scripted pushes with an fpeInstanceId carry the same value.
constexpr const char* kPeersInstanceId = "0B7E5F3C-91D2-4C68-A4B0-6E2F81D9C357";

// The scripted 12 becomes the id of the pending search, so the later returnSearch must carry
// requestId 12 to be matched with it. Change one and the other has to follow.
const json kShellAnswers = json::parse(R"([
  {"method": "performSearch", "result": {"success": 12}}
])");

// Builds a complete node record in which just the inode varies, for pushes that must pass the
// receiver's check for node metadata.
json itemRecord(int64_t inodeId) {
  return {{"tarnelNodeMetadata",
           {{"name", "a.txt"},
            {"vpath", "/a.txt"},
            {"type", "FILE"},
            {"inodeId", inodeId},
            {"parentId", 2},
            {"size", 5},
            {"createdAtTimestamp", 1},
            {"modifiedAtTimestamp", 1},
            {"isLocked", false}}},
          {"contentVersion", 1},
          {"metadataVersion", 1},
          {"flags", 0}};
}

// An empty, finished page. Its folder inode 2 and enumerator "e" agree with those in the change
// batch and the two requests below.
const json kPage = {
    {"items", json::array()}, {"finished", true}, {"folderInodeId", 2}, {"enumeratorIdentifier", "e"}};
const json kChanges = {{"updatedItems", json::array()},
                       {"deletedItems", json::array()},
                       {"currSyncAnchor", 1},
                       {"finished", true},
                       {"folderInodeId", 2},
                       {"enumeratorIdentifier", "e"}};
const json kPageRequest = {
    {"folderInodeId", 2}, {"pageMarker", 0}, {"suggestedPageSize", 100}, {"enumeratorIdentifier", "e"}};
const json kChangesRequest = {
    {"folderInodeId", 2}, {"syncAnchor", 1}, {"suggestedBatchSize", 100}, {"enumeratorIdentifier", "e"}};

// The error a File Provider call completes with, or none.
std::optional<fp::Error> completionOf(const std::function<void(fp::Completion)>& call) {
  // A promise cannot be copied, so the callback holds it through a shared_ptr. That also keeps it
  // alive if the completion runs on another thread while this function returns. The call must
  // complete exactly once: the get() below waits until it does, and a second set_value would
  // throw.
  auto done = std::make_shared<std::promise<std::optional<fp::Error>>>();
  call([done](const std::optional<fp::Error>& error) { done->set_value(error); });
  return done->get_future().get();
}

// The 22 pushes of the engine in the service's order, with ordinary arguments.
const std::vector<std::pair<std::string, json>>& enginePushes() {
  // Built on the first call, when the json constants above are already initialised. The order
  // matters: releaseKnownFolders must stay last, because the disconnected-domain test takes its
  // arrival as the sign that the pushes before it were handled.
  static const std::vector<std::pair<std::string, json>> all = {
      {"reportFetchItemContentsError", {{"inodeId", 40}, {"errorCode", "UNKNOWN"}}},
      {"reportFetchItemContentsComplete", {{"nodeMetadata", itemRecord(40)}, {"sysPath", "/cache/40"}}},
      {"reportFetchItemContentsProgress", {{"inodeId", 40}, {"bytesCompleted", 5}, {"totalBytes", 10}}},
      {"reportOperationCompleted",
       {{"nodeMetadata", itemRecord(40)}, {"shouldFetchContent", true}, {"fpeInstanceId", kPeersInstanceId}}},
      {"reportOperationCompletedForItemNotFoundUsingInodeId",
       {{"inodeId", 40}, {"fpeInstanceId", kPeersInstanceId}}},
      {"reportOperationCompletedForItemNotFoundUsingSystemId",
       {{"systemId", "s1"}, {"fpeInstanceId", kPeersInstanceId}}},
      {"zipFolderContentsResponse", {{"zipRequestId", 1}, {"errorCode", "NONE"}, {"contentHash", "h"}}},
      {"unzipPackageResponse", {{"unzipRequestId", 2}, {"errorCode", "NONE"}}},
      {"reportFolderEnumerationResponse", {{"enumerationResponse", kPage}}},
      {"reportFolderChangeEnumerationResponse", {{"enumerationResponse", kChanges}}},
      {"reportWorkingSetEnumerationResponse", {{"enumerationResponse", kPage}}},
      {"reportWorkingSetChangeEnumerationResponse", {{"enumerationResponse", kChanges}}},
      {"reportFolderEnumerationError", {{"enumerationRequest", kPageRequest}, {"errorCode", "NO_SUCH_ITEM"}}},
      {"reportFolderChangeEnumerationError", {{"enumerationRequest", kChangesRequest}}},
      {"reportWorkingSetEnumerationError",
       {{"enumerationRequest", kPageRequest}, {"errorCode", "MARKER_EXPIRED"}}},
      {"reportWorkingSetChangeEnumerationError", {{"enumerationRequest", kChangesRequest}}},
      {"setFPEBlockedProcesses", {{"processNames", {"mds", "Finder"}}}},
      {"reportUploadProgress", {{"nodeMetadata", {{"inodeId", 40}}}, {"progress", 50}}},
      {"setSpotlightSearchIntegrationEnabled", {{"enabled", true}}},
      {"setMacKnownFolderRedirectionEnabled", {{"enabled", false}}},
      {"claimKnownFolders", {{"parentFolderInodeId", 2}}},
      {"releaseKnownFolders", json::object()},
  };
  return all;
}

// Holds the folders, the peers and the hosted manager of one test. A test starts the peers it
// needs, then calls hostManager(), then sets up one link or both. Starting peers first matters,
// since connecting needs a listener on the socket.
class LinksWithPeers : public ::testing::Test {
 protected:
  // The folders must exist before a child writes its logs or the FolderManager uses tmp. The
  // identifier set here is also what the disconnected-domain test searches for in the daemon's
  // list.
  LinksWithPeers() {
    fs::create_directories(logs_);
    fs::create_directories(folders_.cloud() / "tmp");
    domain_.identifier = "links";
    domain_.displayName = "Kiv Drive";
  }
  ~LinksWithPeers() override {
    // The manager goes first: its destructor shuts the connections down on the queue while the
    // peers still run, so their exit does not reach it as an ended stream.
    host_.reset();
    for (auto* child : {engine_.get(), syncA_.get(), syncB_.get()}) {
      // A test may have started just some of the peers, or have stopped one itself, as the first
      // test does with syncA_. Null and finished children are skipped.
      if (child != nullptr && child->running()) {
        child->signal(SIGTERM);
        child->wait(kPeerTimeout);
      }
    }
  }

  // domain_ is read when this is called, so changes to it must come before hostManager(). The
  // factory ignores its argument and hands out the one FolderManager made here.
  std::shared_ptr<DomainManager> domainManager() {
    auto folders =
        std::make_shared<test::FolderManager>(domain_, folders_.cloud() / "state", folders_.cloud() / "tmp");
    return std::make_shared<DomainManager>(domain_, [folders](const fp::Domain&) { return folders; });
  }

  void hostManager() { host_ = std::make_unique<test::HostedManager>(domainManager(), kPeersInstanceId); }

  void startEnginePeer() {
    // --stdin-control goes with push(), which drives this peer by writing lines to it.
    engine_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kiv-enginepeer"),
                                             std::vector<std::string>{"--product", "Kiv", "--stdin-control"},
                                             logs_ / "enginepeer", true);
    // Waiting for the listening event keeps the manager from connecting before the socket is
    // served. On a timeout the peer's error output is added to the failure.
    ASSERT_TRUE(engine_->waitForFields({{"event", "listening"}, {"service", "FileProviderExtensionToTarnel"}},
                                       kPeerTimeout))
        << kiv::test::readFile(engine_->errorPath());
  }

  // The stem names the log files, so a second sync peer in the same test keeps its output apart
  // from the first one's. Both use the same cloud base, which is how the second can take the first
  // one's place.
  std::unique_ptr<ChildProcess> startSyncPeer(const std::string& stem) {
    const fs::path answers = folders_.cloud() / "answers.json";
    // The temporary stream closes at the end of this statement, so the answers are fully written
    // before the peer starts and reads them.
    std::ofstream(answers) << kShellAnswers.dump();
    auto sync = std::make_unique<ChildProcess>(
        kiv::test::builtProgram("kiv-syncpeer"),
        std::vector<std::string>{"cloud", "--product", "Kiv", "--cloud", (folders_.cloud() / "base").string(),
                                 "--shell-answers", answers.string()},
        logs_ / stem, false);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(sync->waitForFields({{"event", "listening"}, {"service", "ShellToSync"}}, kPeerTimeout))
        << kiv::test::readFile(sync->errorPath());
    return sync;
  }

  // kiv-enginepeer sends one push of TarnelToFileProviderExtension.
  void push(const std::string& method, const json& args) {
    // dump() without an indent puts the whole call on one line, as a line-driven peer needs. For
    // example, push("releaseKnownFolders", {}) names the call
    // TarnelToFileProviderExtension.releaseKnownFolders.
    engine_->writeLine(json{{"call", "TarnelToFileProviderExtension." + method}, {"args", args}}.dump());
  }

  // The sync application's ctl sends one SyncToShell call to the extension; its answer.
  json shellCall(const std::string& method, const json& args) {
    ChildProcess ctl(kiv::test::builtProgram("kiv-syncpeer"),
                     {"ctl", "--cloud", (folders_.cloud() / "base").string(), "shell", method, args.dump()},
                     logs_ / ("ctl-" + method), false);
    EXPECT_EQ(ctl.wait(kPeerTimeout), 0) << kiv::test::readFile(ctl.errorPath());
    // The process has already exited, so its answer is looked for among the lines it left and no
    // further waiting is needed.
    const auto answer = ctl.waitFor([](const json& line) { return line.contains("ok"); }, milliseconds(0));
    // Without an answer line the caller gets an empty object, so value("ok", false) yields false
    // instead of throwing.
    return answer ? *answer : json::object();
  }

  test::LinksHostFolders folders_;
  test::LogLines log_;
  // Initialised from folders_, which therefore has to be declared above it.
  fs::path logs_ = folders_.cloud() / "logs";
  fp::Domain domain_;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<ChildProcess> syncA_;
  std::unique_ptr<ChildProcess> syncB_;
  std::unique_ptr<test::HostedManager> host_;
};

// Walks the links through loss and recovery: both are up, the sync peer exits, the engine link is
// rebuilt on request, the sync link fails while nobody listens, then works again with a new peer.
TEST_F(LinksWithPeers, TheSyncApplicationGoneEndsItsStreamOnceAndALaterCallerReconnects) {
  startEnginePeer();
  syncA_ = startSyncPeer("syncpeer-a");
  hostManager();
  host_->setUp();
  // Both peers must have seen fpeReady before one is stopped. Otherwise the test might stop it
  // before there was a stream to end.
  ASSERT_TRUE(syncA_->waitForFields({{"event", "in"}, {"service", "ShellToSync"}, {"method", "fpeReady"}},
                                    kPeerTimeout));
  ASSERT_TRUE(engine_->waitForFields({{"event", "in"},
                                      {"method", "fpeReady"},
                                      {"args", {{"readyParams", {{"identifier", kPeersInstanceId}}}}}},
                                     kPeerTimeout))
      << kiv::test::readFile(engine_->outputPath());

  syncA_->signal(SIGTERM);
  ASSERT_EQ(syncA_->wait(kPeerTimeout), 0);
  // The delegate records streamEnded after it has shut the connections down and failed the pending
  // requests, so both are done once this wait returns.
  ASSERT_TRUE(host_->client->log.awaitCall("streamEnded", 1, kPeerTimeout));

  // The reset dropped both clients; the engine's comes back on the next request, announced again.
  const auto tarnel = host_->engineClient();
  ASSERT_TRUE(engine_->waitForFields({{"event", "in"}, {"method", "fpeReady"}}, kPeerTimeout));

  // Nobody serves the sync application's socket: the caller gets -1004 within the connection
  // attempt, and the engine's link is left as it was.
  const auto started = Clock::now();
  // The client is fetched inside a block on the manager's queue, so the error must pass from that
  // block back to the calling thread to be caught here.
  try {
    host_->syncClient();
    ADD_FAILURE() << "a client without a peer";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), fp::kFileProviderErrorDomain);
    EXPECT_EQ(e.code(), -1004);
  }
  // Well below the ten seconds of kPeerTimeout, so a caller left hanging on the absent peer fails
  // the test.
  EXPECT_LT(Clock::now() - started, milliseconds(3500));
  EXPECT_EQ(log_.count("Engine client could not be initialized"), 1);
  // Compares pointers: the manager must hand back the same client object, not an equal new one.
  EXPECT_EQ(host_->engineClient(), tarnel);
  EXPECT_FALSE(tarnel->getPreference("spotlightSearchIntegrationEnabled", false));
  // The two earlier waits each took one fpeReady line. A third would mean that the failed sync
  // connection had also made the engine link reconnect. The zero timeout looks just at what has
  // already come.
  EXPECT_FALSE(engine_->waitForFields({{"event", "in"}, {"method", "fpeReady"}}, milliseconds(0)));

  // The sync application is back: the next caller connects and announces the extension again.
  syncB_ = startSyncPeer("syncpeer-b");
  EXPECT_TRUE(host_->syncClient());
  EXPECT_TRUE(syncB_->waitForFields({{"event", "in"}, {"service", "ShellToSync"}, {"method", "fpeReady"}},
                                    kPeerTimeout));
  // Neither the reset's own shutdown, the failed attempt nor the reconnect may count as another
  // ended stream.
  EXPECT_EQ(host_->client->log.count("streamEnded"), 1);
}

TEST_F(LinksWithPeers, EveryEnginePushReachesTheDelegateOffTheServerThread) {
  startEnginePeer();
  hostManager();
  // No sync peer runs in this test, so just the engine link is set up.
  host_->manager->queue().sync([&] { host_->manager->setupTarnelConnectionsInternal(); });
  std::vector<std::string> expected;
  for (const auto& [method, args] : enginePushes()) {
    push(method, args);
    expected.push_back(method);
  }
  ASSERT_TRUE(host_->tarnel->log.awaitCount(expected.size(), kPeerTimeout))
      << kiv::test::readFile(engine_->outputPath());
  // Compared without order, since the calls are handed on to dispatch threads. The names must
  // still match one for one, so a push delivered twice or lost fails here.
  EXPECT_THAT(host_->tarnel->log.calls(), ::testing::UnorderedElementsAreArray(expected));
  // The log keeps thread names in a set, so a single entry proves that all the recorded calls
  // arrived on threads of that name.
  EXPECT_EQ(host_->tarnel->log.threads(), std::set<std::string>{"kiv-dispatch"});

  // Values the receivers could only misread are dropped where they enter, each with its line. The
  // server takes one connection's calls in order: once the last push is through, so are these.
  const std::vector<std::tuple<std::string, json, std::string>> refused = {
      {"reportFetchItemContentsProgress",
       {{"inodeId", 40}, {"bytesCompleted", -5}, {"totalBytes", 10}},
       "Dropping reportFetchItemContentsProgress: negative bytesCompleted -5"},
      {"reportOperationCompletedForItemNotFoundUsingInodeId",
       {{"inodeId", -3}, {"fpeInstanceId", kPeersInstanceId}},
       "Dropping reportOperationCompletedForItemNotFoundUsingInodeId: negative inodeId -3"},
      {"zipFolderContentsResponse",
       {{"zipRequestId", -4}, {"errorCode", "NONE"}, {"contentHash", "h"}},
       "Dropping zipFolderContentsResponse: negative zipRequestId -4"},
      {"reportUploadProgress",
       {{"nodeMetadata", {{"inodeId", 40}}}, {"progress", -7}},
       "Dropping reportUploadProgress: negative progress -7"},
      {"reportFetchItemContentsComplete",
       {{"nodeMetadata", itemRecord(40)}},
       "Dropping reportFetchItemContentsComplete: no path for inodeId 40"},
      {"reportOperationCompleted",
       {{"shouldFetchContent", true}, {"fpeInstanceId", kPeersInstanceId}},
       "Dropping reportOperationCompleted: no node metadata"},
      {"reportUploadProgress", {{"progress", 5}}, "Dropping reportUploadProgress: no node metadata"},
  };
  for (const auto& [method, args, line] : refused) {
    push(method, args);
  }
  push("releaseKnownFolders", json::object());
  // Two, because the list of ordinary pushes already ended with one releaseKnownFolders.
  ASSERT_TRUE(host_->tarnel->log.awaitCall("releaseKnownFolders", 2, kPeerTimeout));
  for (const auto& [method, args, line] : refused) {
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  // 22 ordinary pushes and the one extra releaseKnownFolders make 23. A refused push that still
  // reached the delegate would raise the total.
  EXPECT_EQ(host_->tarnel->log.calls().size(), expected.size() + 1);

  // Once the extension has let go of its delegate, the pushes are only logged. A push still running
  // on the global queue holds the delegate until it returns.
  const std::weak_ptr<test::RecordingTarnelDelegate> released = host_->tarnel;
  // Drops the host's own reference. The weak pointer can expire only when nobody else owns the
  // delegate, so the wait below also shows that the manager does not keep it alive.
  host_->tarnel.reset();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return released.expired(); }));
  push("unzipPackageResponse", {{"unzipRequestId", 3}, {"errorCode", "NONE"}});
  push("releaseKnownFolders", json::object());
  // With the delegate gone no CallLog can signal the arrival, so the test polls the log lines
  // instead.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return log_.count("Ignoring unzipPackageResponse(_:errorCode:)") == 1 &&
           log_.count("Ignoring releaseKnownFolders()") == 1;
  }));
}

TEST_F(LinksWithPeers, WhileTheDomainIsDisconnectedEnumerationAndUploadProgressAreDropped) {
  // kivfpd holds the domain, disconnected, and gives it so to the extension instance.
  fpctl::registerProvider(fpctl::callerApplication());
  ChildProcess kivfpd(kiv::test::builtProgram("kivfpd"), {}, logs_ / "kivfpd", false);
  // The daemon must answer before the domain is added, as the calls below go through it.
  ASSERT_TRUE(kiv::test::waitUntil([] { return fpctl::daemonAnswers(); }, kPeerTimeout));
  ASSERT_EQ(completionOf([&](fp::Completion done) { fp::Manager::addDomain(domain_, std::move(done)); }),
            std::nullopt);
  const auto manager = fp::Manager::forDomain(domain_);
  ASSERT_TRUE(manager);
  ASSERT_EQ(completionOf([&](fp::Completion done) {
              manager->disconnect("Kiv is no longer running.", fp::kDisconnectTemporary, std::move(done));
            }),
            std::nullopt);
  // Disconnecting changes the daemon's record, not the local copy. Taking the record back gives
  // domain_ its isDisconnected flag, and hostManager() must come after this because it reads
  // domain_.
  for (const auto& state : fpctl::domains()) {
    if (state.domain.identifier == domain_.identifier) {
      domain_ = state.domain;
    }
  }
  ASSERT_TRUE(domain_.isDisconnected);
  startEnginePeer();
  hostManager();
  host_->manager->queue().sync([&] { host_->manager->setupTarnelConnectionsInternal(); });
  // Nine of the 22 pushes concern enumeration or upload progress. The other 13 must still be
  // delivered while the domain is disconnected.
  const std::set<std::string> dropped = {"reportFolderEnumerationResponse",
                                         "reportFolderChangeEnumerationResponse",
                                         "reportWorkingSetEnumerationResponse",
                                         "reportWorkingSetChangeEnumerationResponse",
                                         "reportFolderEnumerationError",
                                         "reportFolderChangeEnumerationError",
                                         "reportWorkingSetEnumerationError",
                                         "reportWorkingSetChangeEnumerationError",
                                         "reportUploadProgress"};
  std::vector<std::string> delivered;
  for (const auto& [method, args] : enginePushes()) {
    push(method, args);
    if (dropped.count(method) == 0) {
      delivered.push_back(method);
    }
  }
  // releaseKnownFolders comes last: once it is through, every push before it was handled.
  ASSERT_TRUE(host_->tarnel->log.awaitCall("releaseKnownFolders", 1, kPeerTimeout));
  // The arrival of releaseKnownFolders does not show that the other dispatched calls have been
  // recorded too, so the full count of 13 is awaited before comparing.
  ASSERT_TRUE(host_->tarnel->log.awaitCount(delivered.size(), kPeerTimeout));
  EXPECT_THAT(host_->tarnel->log.calls(), ::testing::UnorderedElementsAreArray(delivered));
  for (const std::string& method : dropped) {
    EXPECT_EQ(log_.count("Skipping " + method + " due to domain disconnected"), 1) << method;
  }
  // kivfpd is a local and would be destroyed before the fixture's destructor runs. The manager is
  // therefore taken down here, while the daemon is still there.
  host_.reset();
  kivfpd.signal(SIGTERM);
  EXPECT_EQ(kivfpd.wait(kPeerTimeout), 0);
}

TEST_F(LinksWithPeers, TheSyncApplicationsAnswersReachTheWaitingRequests) {
  syncA_ = startSyncPeer("syncpeer");
  hostManager();
  // Sets up just the sync application's link, as no engine peer runs here.
  host_->manager->queue().sync([&] { host_->manager->setupEngineConnectionInternal(); });

  test::CallLog outcomes;
  host_->manager->performSearch(
      "report", 10, [&](const std::optional<SearchPageResponse>& page, const std::optional<FpeError>&) {
        outcomes.record(page ? "page " + std::to_string(page->requestId) : "error");
      });
  // Registers a waiter for id 7 directly, without sending a request. The answer scripted below
  // with requestId 7 and code 1 should end it as "code 1".
  host_->manager->awaitEnsureItemExistsForSearchResponse(7, [&](std::optional<int32_t> code, const auto&) {
    outcomes.record(code ? "code " + std::to_string(*code) : "error");
  });
  // Nothing has been answered yet, so an outcome here would mean that a request had completed or
  // failed by itself.
  EXPECT_TRUE(outcomes.calls().empty());

  // The stand-in answers through the extension's SyncToShell server, which replies to each call.
  const json search = shellCall(
      "returnSearch",
      {{"requestId", 12}, {"searchResults", {{"code", 0}, {"results", json::array()}, {"hasMore", false}}}});
  EXPECT_EQ(search.value("ok", false), true) << search.dump();
  EXPECT_EQ(search["reply"].value("type", ""), "reply") << search.dump();
  const json ensured = shellCall("returnEnsureItemExistsForSearch", {{"requestId", 7}, {"code", 1}});
  EXPECT_EQ(ensured["reply"].value("type", ""), "reply") << ensured.dump();

  ASSERT_TRUE(outcomes.awaitCount(2, kPeerTimeout));
  // "page 12" shows the search matched by the id the peer gave out, and "code 1" the waiter
  // matched by its own id. Crossed or failed answers would give other strings.
  EXPECT_THAT(outcomes.calls(), ::testing::UnorderedElementsAre("page 12", "code 1"));
  EXPECT_EQ(host_->engine->log.threads(), std::set<std::string>{"kiv-dispatch"});
}

}  // namespace
}  // namespace kiv::extension
