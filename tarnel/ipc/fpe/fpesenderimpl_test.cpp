#include "tarnel/ipc/fpe/fpesenderimpl.h"

#include <gtest/gtest.h>

#include <thrift/transport/TTransportException.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/simplelisteningserver.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using nlohmann::json;
using test::ExtensionClient;
using test::ExtensionContainer;
using test::ExtensionStandIn;
using test::LogCapture;

// Sits between the sender and the real client: holds the next call until released, or fails the
// next calls, so that a test can order tasks and inject failures deterministically.
class ScriptedClient : public TarnelToFileProviderExtensionNull {
 public:
  // Only the four operations overridden below are forwarded to real_. Any other call lands in the
  // inherited Null implementation and never reaches the extension.
  explicit ScriptedClient(std::shared_ptr<TarnelToFileProviderExtensionIf> real) : real_(std::move(real)) {}

  // Arm this before queueing the call to be held. The order is holdNextCall(), the send,
  // waitUntilHeld(), then release().
  void holdNextCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  // Returns once the executor is inside script(), which proves that whatever is queued from here
  // on stays behind the held call. The assertion leaves only this helper on a timeout; the test
  // body goes on with the failure recorded.
  void waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; }));
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both flags must drop: holding_ is what the held call waits on, and a hold_ left set would
    // stop the following call too.
    hold_ = holding_ = false;
    cv_.notify_all();
  }
  // The next `count` calls (after those already scripted to fail) throw what `fail` throws.
  void failNext(int count, const std::function<void()>& fail) {
    // Each scripted failure is used up by one call, so failNext(2, f) makes the next two calls
    // throw and lets the third through.
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.insert(failures_.end(), static_cast<std::size_t>(count), fail);
  }

  // script() runs before the forward, so a call scripted to fail writes nothing to the extension.
  // The tests rely on this when they count the calls that arrived.
  void setSpotlightSearchIntegrationEnabled(bool enabled) override {
    script();
    real_->setSpotlightSearchIntegrationEnabled(enabled);
  }
  void setMacKnownFolderRedirectionEnabled(bool enabled) override {
    script();
    real_->setMacKnownFolderRedirectionEnabled(enabled);
  }
  void claimKnownFolders(int64_t parent) override {
    script();
    real_->claimKnownFolders(parent);
  }
  void releaseKnownFolders() override {
    script();
    real_->releaseKnownFolders();
  }

 private:
  // Runs on the sending thread ahead of each forwarded call. It first honours a hold, then takes
  // at most one scripted failure, so a failure added while a call is held applies to that same
  // call.
  void script() {
    std::function<void()> fail;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_) {
        // Set under the lock and before the notify, so waitUntilHeld() sees it whether it began
        // waiting earlier or arrives later.
        holding_ = true;
        cv_.notify_all();
        // Bounded, so that a test that fails before releasing ends instead of hanging.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !holding_; });
      }
      if (!failures_.empty()) {
        fail = failures_.front();
        failures_.pop_front();
      }
    }
    // Thrown from outside the locked block, so the callback does not run with mutex_ held.
    if (fail) {
      fail();
    }
  }

  std::shared_ptr<TarnelToFileProviderExtensionIf> real_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool holding_ = false;
  std::deque<std::function<void()>> failures_;
};

void brokenPipe() {
  throw TTransportException(TTransportException::NOT_OPEN, "write() send(): Broken pipe");
}

// A transport whose open and close fail as told, to reach the sender's failure paths.
class ScriptedTransport : public TTransport {
 public:
  // Each hook runs before the flag changes, so a hook that throws leaves isOpen() as it was: a
  // failed open stays closed and a failed close stays open.
  std::function<void()> onOpen = [] {};
  std::function<void()> onClose = [] {};
  bool isOpen() const override { return open_; }
  void open() override {
    onOpen();
    open_ = true;
  }
  void close() override {
    onClose();
    open_ = false;
  }

 private:
  bool open_ = false;
};

// The container, log and exit signal are shared by all senders of one test. Senders are locals of
// the test bodies and so are destroyed before these members.
class FpeSenderTest : public ::testing::Test {
 protected:
  // Gives the sender the client end toward the container's extension socket; `client`, when
  // given, sits on that end in place of the generated client.
  void connectTo(FpeSenderImpl& sender, std::shared_ptr<TarnelToFileProviderExtensionIf> client = nullptr) {
    // The transport is the one behind the generated client even when a wrapper is passed in. The
    // sender therefore opens and closes the same connection that the wrapped client writes to.
    sender.addClientAndThriftSender(client ? std::move(client) : clientEnd().client,
                                    clientEnd().channel.transport);
  }
  std::shared_ptr<ScriptedClient> scriptedClient() {
    return std::make_shared<ScriptedClient>(clientEnd().client);
  }
  // Built on first use and then reused, so the client and the transport handed out by separate
  // calls belong to one end. Resetting client_ makes the next call build a new end.
  ExtensionClient& clientEnd() {
    if (!client_) {
      client_ = std::make_unique<ExtensionClient>(container.extensionSocket());
    }
    return *client_;
  }

  ExtensionContainer container;
  LogCapture log;
  ExitSignal exitSignal;
  std::unique_ptr<ExtensionClient> client_;
};

TEST_F(FpeSenderTest, EveryOperationReachesTheExtensionInCallOrderOverALazyConnection) {
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  FpeSenderImpl sender(exitSignal);
  connectTo(sender);
  EXPECT_FALSE(sender.getIsConnected()) << "nothing connects before the first call";

  TarnelToFpeNodeMetadata item;
  item.tarnelNodeMetadata.name = "a.txt";
  item.tarnelNodeMetadata.inodeId = 17;
  EnumerationRequest request;
  request.folderInodeId = 2;
  request.enumeratorIdentifier = "e1";
  ChangeEnumerationRequest changeRequest;
  changeRequest.folderInodeId = 3;
  changeRequest.enumeratorIdentifier = "e2";
  // The sizes differ on purpose from the identifiers: two items here, three updated and two
  // deleted below, which show up as counts in the log lines checked later.
  EnumerationResponse page;
  page.folderInodeId = 2;
  page.enumeratorIdentifier = "e1";
  page.items = {item, item};
  ChangeEnumerationResponse changes;
  changes.folderInodeId = 3;
  changes.enumeratorIdentifier = "e2";
  changes.updatedItems = {item, item, item};
  changes.deletedItems = {40, 41};
  UploadProgressNodeMetadata upload;
  upload.inodeId = 17;

  sender.reportFetchItemContentsError(17, FetchItemContentsError::OFFLINE);
  sender.reportFetchItemContentsComplete(item, "/cache/a.txt");
  sender.reportFetchItemContentsProgress(17, 10, 20);
  sender.reportOperationCompleted(item, true, "fpe-1");
  sender.reportOperationCompletedForItemNotFoundUsingInodeId(18, "fpe-1");
  sender.reportOperationCompletedForItemNotFoundUsingSystemId("sys-18", "fpe-1");
  sender.zipFolderContentsResponse(5, ZipUnzipErrorReason::NONE, "hash");
  sender.unzipPackageResponse(6, ZipUnzipErrorReason::NOT_FOUND);
  sender.reportFolderEnumerationResponse(page);
  sender.reportFolderChangeEnumerationResponse(changes);
  sender.reportWorkingSetEnumerationResponse(page);
  sender.reportWorkingSetChangeEnumerationResponse(changes);
  sender.reportFolderEnumerationError(request, EnumerationError::MARKER_EXPIRED);
  sender.reportFolderChangeEnumerationError(changeRequest);
  sender.reportWorkingSetEnumerationError(request, EnumerationError::NO_SUCH_ITEM);
  sender.reportWorkingSetChangeEnumerationError(changeRequest);
  std::vector<std::string> processes{"a", "b"};
  sender.setFPEBlockedProcesses(processes);
  processes.clear();  // the call owns a copy
  sender.reportUploadProgress(upload, 50);
  sender.setSpotlightSearchIntegrationEnabled(true);
  sender.setSpotlightSearchIntegrationEnabled(false);
  sender.setMacKnownFolderRedirectionEnabled(true);
  sender.claimKnownFolders(9);
  sender.releaseKnownFolders();

  // One entry for each call above, in the same order. The Spotlight method stands twice because
  // the two calls with different values are both delivered, not merged.
  const std::vector<std::string> expected{"reportFetchItemContentsError",
                                          "reportFetchItemContentsComplete",
                                          "reportFetchItemContentsProgress",
                                          "reportOperationCompleted",
                                          "reportOperationCompletedForItemNotFoundUsingInodeId",
                                          "reportOperationCompletedForItemNotFoundUsingSystemId",
                                          "zipFolderContentsResponse",
                                          "unzipPackageResponse",
                                          "reportFolderEnumerationResponse",
                                          "reportFolderChangeEnumerationResponse",
                                          "reportWorkingSetEnumerationResponse",
                                          "reportWorkingSetChangeEnumerationResponse",
                                          "reportFolderEnumerationError",
                                          "reportFolderChangeEnumerationError",
                                          "reportWorkingSetEnumerationError",
                                          "reportWorkingSetChangeEnumerationError",
                                          "setFPEBlockedProcesses",
                                          "reportUploadProgress",
                                          "setSpotlightSearchIntegrationEnabled",
                                          "setSpotlightSearchIntegrationEnabled",
                                          "setMacKnownFolderRedirectionEnabled",
                                          "claimKnownFolders",
                                          "releaseKnownFolders"};
  const auto calls = extension.nextCalls(expected.size());
  ASSERT_EQ(ExtensionStandIn::methodsOf(calls), expected) << extension.transcript();
  EXPECT_TRUE(sender.getIsConnected());
  // Delivery of the claim clears the pending state again: the flag is false and the parent is back
  // to 0.
  EXPECT_FALSE(sender.pendingKnownFolderClaim.load());
  EXPECT_EQ(sender.pendingKnownFolderClaimParentInodeId.load(), 0);

  // The arguments arrive as given.
  using thriftjson::hasFields;
  // Indexes follow the expected list from zero, so 9 is the folder change response, 16 the blocked
  // processes and 21 the claim. Only the named fields are compared; other arguments of the call
  // are left out of the check.
  EXPECT_TRUE(hasFields(calls[0], {{"args", {{"inodeId", 17}, {"errorCode", "OFFLINE"}}}})) << calls[0];
  EXPECT_TRUE(hasFields(calls[1], {{"args", {{"sysPath", "/cache/a.txt"}}}})) << calls[1];
  EXPECT_TRUE(hasFields(calls[9], {{"args", {{"enumerationResponse", {{"deletedItems", {40, 41}}}}}}}))
      << calls[9];
  // Both names arrive although the caller's vector was cleared right after the call.
  EXPECT_TRUE(hasFields(calls[16], {{"args", {{"processNames", {"a", "b"}}}}})) << calls[16];
  EXPECT_TRUE(hasFields(calls[21], {{"args", {{"parentFolderInodeId", 9}}}})) << calls[21];

  // One log line per call, written just before it.
  EXPECT_EQ(log.matching("[setFPEBlockedProcesses] processes: "),
            std::vector<std::string>{"[setFPEBlockedProcesses] processes: \"a\", \"b\""});
  EXPECT_EQ(log.matching("[reportFolderChangeEnumerationResponse]"),
            std::vector<std::string>{
                "[reportFolderChangeEnumerationResponse] folderInodeId: 3, enumeratorIdentifier: "
                "e2, updated items: 3, deleted items: 2"});
  EXPECT_EQ(log.matching("[setSpotlightSearchIntegrationEnabled]"),
            (std::vector<std::string>{"[setSpotlightSearchIntegrationEnabled] enabled: 1",
                                      "[setSpotlightSearchIntegrationEnabled] enabled: 0"}));
  EXPECT_EQ(log.matching("[reportFetchItemContentsProgress]"),
            std::vector<std::string>{
                "[reportFetchItemContentsProgress] inodeId: 17  bytesCompleted: 10  totalBytes: 20"});
  EXPECT_EQ(log.matching("[reportWorkingSetEnumerationError]"),
            std::vector<std::string>{
                "[reportWorkingSetEnumerationError] folderInodeId: 2, enumeratorIdentifier: e1, "
                "errorCode: NO_SUCH_ITEM"});
  EXPECT_EQ(log.count("Failed"), 0);
}

TEST_F(FpeSenderTest, WithoutAListenerEachCallFailsAloneAndTheNextOneTriesAgain) {
  FpeSenderImpl sender(exitSignal);
  connectTo(sender);
  sender.setMacKnownFolderRedirectionEnabled(true);
  sender.unzipPackageResponse(3, ZipUnzipErrorReason::UNKNOWN);
  // The sends fail on another thread, so the log is read only after the second failure line is
  // there.
  ASSERT_TRUE(log.waitForCount("Failed to send ", 2));
  const auto records = log.records();
  std::vector<std::string> failures;
  for (const auto& record : records) {
    // A reverse search limited to position 0 matches only at the start, which makes this a prefix
    // test.
    if (record.text.rfind("Failed to ", 0) == 0) {
      EXPECT_EQ(record.level, logging::Level::error);
      // Cuts the line at the first colon to drop the error text, so "Failed to open fpe sender:
      // ..." is kept as "Failed to open fpe sender".
      failures.push_back(record.text.substr(0, record.text.find(':')));
    }
  }
  // Four lines for two calls: each one logs its own failed open and then its own failed send, so
  // the first failure does not keep the second call from trying.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "Failed to open fpe sender", "Failed to send setMacKnownFolderRedirectionEnabled",
                          "Failed to open fpe sender", "Failed to send unzipPackageResponse"}));
  EXPECT_FALSE(sender.getIsConnected());

  // Once the extension listens, the next call connects and arrives.
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  sender.setMacKnownFolderRedirectionEnabled(false);
  const auto call = extension.nextCall();
  ASSERT_TRUE(call) << extension.transcript();
  EXPECT_EQ((*call)["method"], "setMacKnownFolderRedirectionEnabled");
  // The value false tells this call from the earlier one sent with true. That one was dropped when
  // it failed and is not sent again after the connection is up.
  EXPECT_EQ((*call)["args"]["enabled"], false);
  EXPECT_TRUE(sender.getIsConnected());
}

TEST_F(FpeSenderTest, AnExtensionThatWentAwayCostsOneCallAndTheNextReconnects) {
  auto extension = std::make_unique<ExtensionStandIn>();
  ASSERT_TRUE(extension->listening()) << extension->transcript();
  FpeSenderImpl sender(exitSignal);
  connectTo(sender);
  sender.setSpotlightSearchIntegrationEnabled(true);
  // Waiting for the first call to arrive makes sure that a connection is really established before
  // the extension is stopped.
  ASSERT_TRUE(extension->nextCall()) << extension->transcript();
  extension->stop();
  EXPECT_TRUE(sender.getIsConnected()) << "a peer that went away is noticed only when a call fails";

  // This call is the price of finding out: it fails on the dead connection, is logged, and is not
  // repeated.
  sender.setSpotlightSearchIntegrationEnabled(false);
  ASSERT_TRUE(log.waitForCount("Failed to send setSpotlightSearchIntegrationEnabled: ", 1));
  EXPECT_LT(log.find("Closing connection to FPE"), log.find("Failed to send "))
      << "closed before the failure is logged";
  EXPECT_FALSE(sender.getIsConnected());

  extension->start();
  ASSERT_TRUE(extension->listening()) << extension->transcript();
  // An empty list is still sent, and its log line ends after the prefix. The call also reopens the
  // connection, since the failed one left the sender closed.
  sender.setFPEBlockedProcesses({});
  const auto call = extension->nextCall();
  ASSERT_TRUE(call) << extension->transcript();
  EXPECT_EQ((*call)["method"], "setFPEBlockedProcesses");
  EXPECT_EQ(log.matching("[setFPEBlockedProcesses]"),
            std::vector<std::string>{"[setFPEBlockedProcesses] processes: "});
}

TEST_F(FpeSenderTest, AFailingCallOfAnyKindNeverStopsTheSender) {
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  FpeSenderImpl sender(exitSignal);
  auto client = scriptedClient();
  connectTo(sender, client);
  // Three kinds of throw: a transport exception, another standard exception, and an int, which a
  // handler for std::exception would not catch.
  const std::function<void()> failures[] = {brokenPipe, [] { throw std::runtime_error("boom"); },
                                            [] { throw 42; }};
  for (const auto& fail : failures) {
    client->failNext(1, fail);
    sender.setSpotlightSearchIntegrationEnabled(true);
  }
  sender.setSpotlightSearchIntegrationEnabled(false);
  // The three failing calls throw before they are forwarded, so the first call to arrive must be
  // the one sent with false.
  const auto call = extension.nextCall();
  ASSERT_TRUE(call) << extension.transcript();
  EXPECT_EQ((*call)["args"]["enabled"], false);
  EXPECT_EQ(log.count("Failed to send setSpotlightSearchIntegrationEnabled: "), 3);
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

// Each block has its own sender, but all of them write to one log. Later blocks therefore search
// from a remembered position or look for text that no earlier block produces.
TEST_F(FpeSenderTest, ResetCloseAndTheirResults) {
  {
    // Not connected, nobody listening: only the connect attempt and its failure.
    FpeSenderImpl sender(exitSignal);
    connectTo(sender);
    const FpeConnectResult result = sender.reset();
    ASSERT_TRUE(result.transportErrorType.has_value());
    EXPECT_EQ(*result.transportErrorType, static_cast<std::uint64_t>(TTransportException::NOT_OPEN));
    EXPECT_FALSE(result.otherError);
    // Checked as an absolute count, which works because this is the first block and the log holds
    // no earlier lines. A sender that was never connected has nothing to close.
    EXPECT_EQ(log.count("Closing connection to FPE"), 0);
    EXPECT_LT(log.find("Connecting to FPE"), log.find("Failed to open fpe sender: "));
    EXPECT_FALSE(sender.getIsConnected());
  }
  {
    ExtensionStandIn extension;
    ASSERT_TRUE(extension.listening()) << extension.transcript();
    FpeSenderImpl sender(exitSignal);
    connectTo(sender);
    // Index of the first record written after this point, so that searches skip the connect lines
    // of the block above.
    const int before = static_cast<int>(log.records().size());
    EXPECT_FALSE(sender.reset().transportErrorType);
    EXPECT_TRUE(sender.getIsConnected());
    EXPECT_EQ(log.find("Closing connection to FPE", before), -1);
    // This time the sender is connected, so the reset has to close first and then connect, as the
    // positions of the two log lines show.
    const FpeConnectResult again = sender.reset();
    EXPECT_FALSE(again.transportErrorType);
    EXPECT_FALSE(again.otherError);
    const int closing = log.find("Closing connection to FPE", before);
    ASSERT_GE(closing, 0);
    EXPECT_LT(closing, log.find("Connecting to FPE", closing));
    sender.setSpotlightSearchIntegrationEnabled(true);
    ASSERT_TRUE(extension.nextCall()) << "the reopened connection carries calls";

    sender.close();
    EXPECT_FALSE(sender.getIsConnected());
    // Taken after the first close, so the comparison below sees only what the second one adds.
    const int closes = log.count("Closing connection to FPE");
    sender.close();
    EXPECT_EQ(log.count("Closing connection to FPE"), closes) << "closing a closed sender logs nothing";
  }
  {
    // An open that fails with something other than a transport exception.
    FpeSenderImpl sender(exitSignal);
    auto transport = std::make_shared<ScriptedTransport>();
    transport->onOpen = [] { throw std::runtime_error("not a transport failure"); };
    // The Null client is enough here because no operation is called; only opening and closing
    // reach the scripted transport.
    sender.addClientAndThriftSender(std::make_shared<TarnelToFileProviderExtensionNull>(), transport);
    const FpeConnectResult result = sender.reset();
    // The two result fields keep the causes apart: a transport exception fills transportErrorType,
    // while anything else sets otherError and leaves the type empty.
    EXPECT_FALSE(result.transportErrorType);
    EXPECT_TRUE(result.otherError);
  }
  {
    // A close that fails leaves the sender believing it is connected.
    FpeSenderImpl sender(exitSignal);
    auto transport = std::make_shared<ScriptedTransport>();
    sender.addClientAndThriftSender(std::make_shared<TarnelToFileProviderExtensionNull>(), transport);
    ASSERT_FALSE(sender.reset().transportErrorType);
    // The hook throws before the transport clears its open flag, so isOpen() still answers true
    // after the failed close.
    transport->onClose = [] { throw TTransportException("close failed"); };
    sender.close();
    EXPECT_TRUE(sender.getIsConnected());
    EXPECT_EQ(log.count("Failed to close fpe sender: "), 1);
    // Puts back a close that succeeds before the sender, which still counts as connected, goes out
    // of scope.
    transport->onClose = [] {};
  }
}

TEST_F(FpeSenderTest, AfterTheExitSignalNothingConnects) {
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  FpeSenderImpl sender(exitSignal);
  connectTo(sender);
  exitSignal("test ends the engine", boost::none);
  const int before = static_cast<int>(log.records().size());
  // With the exit signal given, reset() returns a result with no error although nothing was
  // opened. An empty result alone therefore does not mean that the sender is connected.
  const FpeConnectResult result = sender.reset();
  EXPECT_FALSE(result.transportErrorType);
  EXPECT_FALSE(result.otherError);
  EXPECT_FALSE(sender.getIsConnected());
  EXPECT_GE(log.find("Ignoring connect as tarnel is exiting.", before), 0);
  EXPECT_EQ(log.find("Connecting to FPE", before), -1);

  sender.setSpotlightSearchIntegrationEnabled(true);
  sender.claimKnownFolders(4);
  // That nothing arrives can only be observed for a limited time, so a short wait that runs out is
  // the expected outcome.
  EXPECT_FALSE(extension.process().waitForFields({{"event", "in"}}, std::chrono::milliseconds(300)))
      << "queued calls are not run after the exit signal";
  EXPECT_FALSE(sender.getIsConnected());
}

TEST_F(FpeSenderTest, ClaimsQueuedTogetherAreDeliveredOnceAndTheLatestWins) {
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  FpeSenderImpl sender(exitSignal);
  auto client = scriptedClient();
  connectTo(sender, client);

  // Two claims of one parent queued behind a held call: one delivery.
  client->holdNextCall();
  // This call occupies the executor while it is held, so the two claims below are sure to be in
  // the queue together before either runs.
  sender.setSpotlightSearchIntegrationEnabled(true);
  client->waitUntilHeld();
  sender.claimKnownFolders(9);
  sender.claimKnownFolders(9);
  // The pending state is set by the call itself, not by the queued task: it can be read here while
  // the executor is still held.
  EXPECT_TRUE(sender.pendingKnownFolderClaim.load());
  EXPECT_EQ(sender.pendingKnownFolderClaimParentInodeId.load(), 9);
  client->release();
  sender.setMacKnownFolderRedirectionEnabled(true);  // marks the end
  EXPECT_EQ(extension.nextMethods(3),
            (std::vector<std::string>{"setSpotlightSearchIntegrationEnabled", "claimKnownFolders",
                                      "setMacKnownFolderRedirectionEnabled"}))
      << extension.transcript();
  // The first queued claim delivers and clears the pending state; the second finds it already
  // delivered and only logs that it skips.
  EXPECT_EQ(log.count("[claimKnownFolders] skipping, claim already delivered"), 1);
  EXPECT_FALSE(sender.pendingKnownFolderClaim.load());
  EXPECT_EQ(sender.pendingKnownFolderClaimParentInodeId.load(), 0);

  // A claim, a release asked for later (the holder clears the pending claim first), then a new
  // claim: the extension ends up claimed under the new parent, not released.
  client->holdNextCall();
  sender.setSpotlightSearchIntegrationEnabled(false);
  client->waitUntilHeld();
  sender.claimKnownFolders(5);
  // Plays the holder's part by clearing the pending claim before asking for the release. The order
  // matters: clearing after claimKnownFolders(6) would wipe out the new claim instead of the old
  // one.
  sender.pendingKnownFolderClaim.exchange(false);
  sender.pendingKnownFolderClaimParentInodeId.exchange(0);
  sender.releaseKnownFolders();
  sender.claimKnownFolders(6);
  client->release();
  // Four tasks were queued but three calls are expected. The claim for 5 is left out, and the
  // release comes before the claim for 6, so the extension ends up claimed.
  const auto calls = extension.nextCalls(3);
  ASSERT_EQ(ExtensionStandIn::methodsOf(calls),
            (std::vector<std::string>{"setSpotlightSearchIntegrationEnabled", "releaseKnownFolders",
                                      "claimKnownFolders"}))
      << extension.transcript();
  EXPECT_EQ(calls[2]["args"]["parentFolderInodeId"], 6);
  EXPECT_FALSE(sender.pendingKnownFolderClaim.load());
  EXPECT_EQ(sender.pendingKnownFolderClaimParentInodeId.load(), 0);
}

TEST_F(FpeSenderTest, ClaimAndReleaseRetryOnceAfterAReset) {
  struct Case {
    const char* name;
    // True tests claimKnownFolders(), false releaseKnownFolders(). With one scripted failure the
    // first attempt throws and the retry goes through; with two, both attempts throw and the
    // operation is given up.
    bool claim;
    int failures;
    bool delivered;
  };
  const Case cases[] = {
      {"claim, retry succeeds", true, 1, true},
      {"claim, retry fails", true, 2, false},
      {"release, retry succeeds", false, 1, true},
      {"release, retry fails", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionStandIn extension;
    ASSERT_TRUE(extension.listening()) << extension.transcript();
    // Drops the previous case's client end, so that each case starts with a transport that has
    // never been opened.
    client_.reset();
    FpeSenderImpl sender(exitSignal);
    auto client = scriptedClient();
    connectTo(sender, client);
    // Connects up front, because the retry logs a close only if there is an open connection to
    // reset.
    ASSERT_FALSE(sender.reset().transportErrorType);
    const int start = static_cast<int>(log.records().size());
    const std::string op = c.claim ? "[claimKnownFolders]" : "[releaseKnownFolders]";

    client->failNext(c.failures, brokenPipe);
    if (c.claim) {
      sender.claimKnownFolders(9);
    } else {
      sender.releaseKnownFolders();
    }
    sender.setMacKnownFolderRedirectionEnabled(true);  // marks the end
    // A delivered operation arrives ahead of the marker, which makes two calls. One that failed
    // twice leaves the marker alone, and its arrival shows that the sender kept working.
    const auto methods = extension.nextMethods(c.delivered ? 2 : 1);
    ASSERT_EQ(methods.size(), c.delivered ? 2u : 1u) << extension.transcript();
    EXPECT_EQ(methods.back(), "setMacKnownFolderRedirectionEnabled") << extension.transcript();

    // Each search below starts at the position found by the one before it, which proves the order:
    // first failure, close, connect, second attempt.
    const int failed = log.find(op + " first attempt failed, resetting connection and retrying", start);
    ASSERT_GE(failed, 0);
    const int closing = log.find("Closing connection to FPE", failed);
    ASSERT_GE(closing, 0);
    const int connecting = log.find("Connecting to FPE", closing);
    ASSERT_GE(connecting, 0);
    EXPECT_GE(log.find(c.claim ? "[claimKnownFolders] parentFolderInodeId: 9" : "[releaseKnownFolders]",
                       connecting),
              0)
        << "a second attempt after the reset";
    const int afterRetry = log.find(op + " failed after retry", start);
    EXPECT_EQ(afterRetry >= 0, !c.delivered);
    if (!c.delivered && afterRetry >= 0) {
      EXPECT_EQ(log.records()[afterRetry].level, logging::Level::error);
      if (c.claim) {
        // Compares only the start of the line, since the text of the error follows the parent
        // number.
        EXPECT_EQ(log.records()[afterRetry].text.rfind(
                      "[claimKnownFolders] failed after retry, parentFolderInodeId: 9, ", 0),
                  0u);
      }
    }
    if (c.claim) {
      // A claim that was not delivered keeps its flag and its parent, 9, while a successful retry
      // clears them to false and 0.
      EXPECT_EQ(sender.pendingKnownFolderClaim.load(), !c.delivered)
          << "a claim that failed twice stays pending";
      EXPECT_EQ(sender.pendingKnownFolderClaimParentInodeId.load(), c.delivered ? 0 : 9);
    }
    EXPECT_EQ(log.find("Failed to send ", start), -1) << "claim and release have their own failure lines";
  }
}

// Pages that tell whether they arrived whole: every field and item carries the page's number.
EnumerationResponse numberedPage(std::int64_t number) {
  EnumerationResponse page;
  page.folderInodeId = number;
  page.enumeratorIdentifier = "e" + std::to_string(number);
  TarnelToFpeNodeMetadata item;
  item.tarnelNodeMetadata.inodeId = number;
  // Larger than the transport's buffer, so that a page goes out in several writes.
  item.tarnelNodeMetadata.name = std::string(2000, static_cast<char>('a' + number % 26));
  // Forty names of 2000 characters make about 80 KB a page, which leaves a reset time to hit the
  // middle of a send.
  page.items.assign(40, item);
  return page;
}

// Takes the folder number as the reference and checks everything else against it. Pages 26 apart
// share the same letter, but their identifiers and item inodes still differ.
bool isWhole(const EnumerationResponse& page) {
  const std::int64_t number = page.folderInodeId;
  if (page.enumeratorIdentifier != "e" + std::to_string(number) || page.items.size() != 40) {
    return false;
  }
  for (const auto& item : page.items) {
    if (item.tarnelNodeMetadata.inodeId != number ||
        item.tarnelNodeMetadata.name != std::string(2000, static_cast<char>('a' + number % 26))) {
      return false;
    }
  }
  return true;
}

// The extension's end in this process, on the engine's own one-connection-at-a-time server: keeps
// the pages that arrived and counts what did not decode. A connection that ends inside a message
// (the sender was cut off) is no fault; anything else that fails to decode is.
class ReadingExtension {
 public:
  explicit ReadingExtension(const std::string& path)
      : serving_(std::make_shared<SimpleListeningServer>(
                     std::make_shared<CheckingProcessor>(*this), ipc::createServerTransport(path),
                     ipc::createTransportFactory(), ipc::createProtocolFactory()),
                 "ReadingExtension") {}
  // Stops serving before any member is destroyed, because the handler and the processor write to
  // the mutex and lists through a reference to this object. That reference is also why copying is
  // ruled out.
  ~ReadingExtension() { serving_.stop(); }
  ReadingExtension(const ReadingExtension&) = delete;
  ReadingExtension& operator=(const ReadingExtension&) = delete;

  // Returns a copy made under the lock, since the server thread may be appending while the test
  // polls.
  std::vector<std::int64_t> pages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pages_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  class Handler : public TarnelToFileProviderExtensionNull {
   public:
    explicit Handler(ReadingExtension& owner) : owner_(owner) {}
    void reportFolderEnumerationResponse(const EnumerationResponse& page) override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      if (isWhole(page)) {
        owner_.pages_.push_back(page.folderInodeId);
      } else {
        owner_.faults_.push_back("a mixed page numbered " + std::to_string(page.folderInodeId));
      }
    }

   private:
    ReadingExtension& owner_;
  };

  class CheckingProcessor : public TarnelToFileProviderExtensionProcessor {
   public:
    explicit CheckingProcessor(ReadingExtension& owner)
        : TarnelToFileProviderExtensionProcessor(std::make_shared<Handler>(owner)), owner_(owner) {}
    // Records a failure and then throws it on, so the server handles the broken connection as it
    // would without the check. The transport handler must come first, because that exception is
    // also a std::exception and an end of file would otherwise count as a fault.
    bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                 std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* context) override {
      try {
        return TarnelToFileProviderExtensionProcessor::process(in, out, context);
      } catch (const TTransportException& e) {
        if (e.getType() != TTransportException::END_OF_FILE) {
          fault(e.what());
        }
        throw;
      } catch (const std::exception& e) {
        fault(e.what());
        throw;
      }
    }

   protected:
    bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                      const std::string& name, int32_t seqid, void* context) override {
      // The test sends a single kind of message, so another name means that the reader has lost
      // its place in the stream. The generated dispatch can answer an unknown name without
      // throwing, which the handlers in process() would not notice.
      if (name != "reportFolderEnumerationResponse") {
        fault("a message named \"" + name + "\"");
      }
      return TarnelToFileProviderExtensionProcessor::dispatchCall(in, out, name, seqid, context);
    }

   private:
    void fault(const std::string& what) {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.faults_.push_back(what);
    }
    ReadingExtension& owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::int64_t> pages_;
  std::vector<std::string> faults_;
  // Declared last so that the mutex and the lists exist before the server is built around handlers
  // that use them.
  ipc::ServerThread serving_;
};

// Counts the calls that the executor starts and ends, around the real client.
class CountingClient : public TarnelToFileProviderExtensionNull {
 public:
  explicit CountingClient(std::shared_ptr<TarnelToFileProviderExtensionIf> real) : real_(std::move(real)) {}
  void reportFolderEnumerationResponse(const EnumerationResponse& page) override {
    // Counted before the write begins, so a change in this number tells the resetting thread that
    // a send is probably in flight.
    ++started;
    try {
      real_->reportFolderEnumerationResponse(page);
    } catch (...) {
      // A call that throws has ended as well. Without this, the wait for ended to reach the number
      // of queued pages would not finish once a reset cut off a send.
      ++ended;
      throw;
    }
    ++ended;
  }
  // Written by the sending thread and read by both the resetting thread and the test's own loop,
  // hence atomic.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

 private:
  std::shared_ptr<TarnelToFileProviderExtensionIf> real_;
};

// reset() comes from the extension IPC server thread while the executor sends: each reset wakes
// the send in flight and waits for it, so a page is read whole on the connection it was sent on,
// or is logged as not sent; nothing of it reaches the next connection.
TEST_F(FpeSenderTest, ResetsWhileSendsAreInFlightNeverMixMessagesOfTwoConnections) {
  ReadingExtension extension(container.extensionSocket().string());
  FpeSenderImpl sender(exitSignal);
  auto client = std::make_shared<CountingClient>(clientEnd().client);
  connectTo(sender, client);

  constexpr int kResets = 1000;
  std::atomic<int> resets{0};
  std::thread resetter([&] {
    int seen = 0;
    for (int i = 0; i < kResets; ++i) {
      // A send has started since the last reset (or a moment has passed without one).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      // Waits for a start it has not seen yet, to aim the reset at a running send. The deadline
      // keeps the loop moving when no new send begins.
      while (client->started.load() == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      // Reads the counter again instead of adding one, because several sends may have started
      // since the last look.
      seen = client->started.load();
      sender.reset();
      ++resets;
    }
  });
  int queued = 0;
  while (resets.load() < kResets) {
    // Keeps fewer than three pages outstanding before adding one: with 5 queued and 2 ended the
    // loop sleeps, with 3 ended it queues the next. This bounds the memory for large pages and
    // still gives the executor steady work.
    if (queued - client->ended.load() < 3) {
      // Pages are numbered from 0 by the same counter, so each number is used once and queued
      // always equals the number of pages handed over.
      sender.reportFolderEnumerationResponse(numberedPage(queued++));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  resetter.join();
  // Once the resets are over, each page handed over must still end, either sent or thrown.
  ASSERT_TRUE(test::waitUntil([&] { return client->ended.load() == queued; }));

  const auto notSent = [&] { return log.count("Failed to send reportFolderEnumerationResponse: "); };
  // Accounts for each page as arrived or logged as not sent. It polls because the failure line is
  // written after the client call has ended, and the reader may still be decoding the last page.
  ASSERT_TRUE(test::waitUntil([&] {
    return static_cast<int>(extension.pages().size()) + notSent() == queued;
  })) << extension.pages().size()
      << " pages arrived, " << notSent() << " not sent, of " << queued;
  EXPECT_EQ(extension.faults(), std::vector<std::string>{});
  const auto pages = extension.pages();
  // A set drops repeated numbers, so equal sizes mean that no page was received twice.
  EXPECT_EQ(std::set<std::int64_t>(pages.begin(), pages.end()).size(), pages.size())
      << "a page arrived twice";
  // These two checks keep the test from passing without having tested anything: some pages must
  // have got through, and some resets must have cut off a send.
  EXPECT_GT(pages.size(), 0u);
  EXPECT_GT(notSent(), 0) << "no reset met a send in flight";
}

}  // namespace
}  // namespace kiv
