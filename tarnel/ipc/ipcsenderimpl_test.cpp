// The sender against a TarnelToSync server of our own transport over a real socket: its log
// lines, what a failed call does to the queue and to the engine, and calls without a client.
#include "tarnel/ipc/ipcsenderimpl.h"

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>
#include <chrono>
#include <mutex>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/thriftipcmanager.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using apache::thrift::transport::TTransportException;

// The sync application's side: keeps the names of the calls it got, in order.
class SenderSyncSide : public TarnelToSyncNull {
 public:
  void showTransfers() override { record("showTransfers"); }
  void openWebApp(const std::string& urlPath) override { record("openWebApp " + urlPath); }
  void sendMetric(const std::string&, const std::string& metricName, const MetricType::type, const int64_t,
                  const std::map<std::string, std::string>&, const std::map<std::string, std::string>&,
                  const int64_t, const ItemType::type) override {
    // The metric's name alone is kept; its module, value and fields are checked through the log
    // lines instead.
    record("sendMetric " + metricName);
  }
  void performAction(const std::vector<NodeMetadata>&, const CloudProviderContextMenuItem::type,
                     const std::string&) override {
    // Recorded before the throw, so the call shows up in calls() although it fails. Thrift hands
    // the exception back to the client as a failed call and the connection stays usable.
    record("performAction");
    throw std::runtime_error("the sync application could not perform the action");
  }
  void getKivItemChecksum(std::string& checksum, const int64_t inodeId, const ItemType::type) override {
    // Thrift returns a string through the first parameter. Inode 5 has a checksum and any other
    // inode gets an empty one, the two cases AnEmptyChecksumIsNoChecksum compares.
    checksum = inodeId == 5 ? "abc123" : "";
  }
  int32_t getSyncPid() override { return 4321; }
  void reportSendFileDataAsyncStatus(const int64_t requestId,
                                     const SendFileDataAsyncStatus& status) override {
    // Both codes are written as numbers after the request id: "status 2 2 11" is request 2 refused
    // with an error code, and "status 1 1 0" is request 1 acknowledged, its error code left at 0.
    record("status " + std::to_string(requestId) + " " + std::to_string(status.statusCode) + " " +
           std::to_string(status.errorCode));
  }

  // Returns a copy taken under the lock, because the server's thread may add calls while the
  // test's thread compares the list.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool waitForCalls(std::size_t n) {
    // Waits for at least n calls, not exactly n, so a test still has to compare the whole list to
    // notice a surplus call.
    return kiv::test::waitUntil([&] { return calls().size() >= n; });
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Both ends of the connection live in this one process: peer_ plays the sync application and
// serves the socket, engine_ connects to it, and client_ makes its calls over that connection. The
// two managers and the sender under test share exitSignal_, so a test can watch it to see whether
// a failure would stop the engine.
class IpcSenderImplTest : public ::testing::Test {
 protected:
  IpcSenderImplTest() {
    syncSide_ = std::make_shared<SenderSyncSide>();
    peer_ =
        std::make_unique<ThriftIpcManager>(path("TarnelToSync"), path("Unused"),
                                           std::make_shared<TarnelToSyncProcessor>(syncSide_), exitSignal_);
    // The server has to be up before engine_ starts its sender on the same path. peer_ starts no
    // sender of its own, so its second path is only a placeholder.
    peer_->startServer();
    engine_ = std::make_unique<ThriftIpcManager>(
        path("SyncToTarnel"), path("TarnelToSync"),
        std::make_shared<SyncToTarnelProcessor>(std::make_shared<SyncToTarnelNull>()), exitSignal_);
    engine_->startSender();
    // The concurrent client lets threads share one connection, its sync info matching replies to
    // callers. That is needed here because the executor's thread and the test's own thread both
    // make calls.
    client_ = std::make_shared<TarnelToSyncConcurrentClient>(
        engine_->getSenderProtocol(), std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  }
  ~IpcSenderImplTest() override {
    // The sender goes first, so that its executor has stopped before the connection it writes to
    // is closed; the server goes last.
    sender_.reset();
    engine_.reset();
    peer_.reset();
  }

  std::string path(const std::string& pipe) const { return (home_.home() / (".Test_" + pipe)).string(); }

  // Declared first because the socket paths lie inside it, so it is destroyed after the managers
  // that use them.
  kiv::test::ScopedHome home_;
  ExitSignal exitSignal_;
  std::shared_ptr<SenderSyncSide> syncSide_;
  std::unique_ptr<ThriftIpcManager> peer_;
  std::unique_ptr<ThriftIpcManager> engine_;
  std::shared_ptr<TarnelToSyncIf> client_;
  // Built before the constructor's body runs and without a client, so a test that wants calls to
  // go through must call addSyncClient itself. It has the default grace of ten seconds.
  std::unique_ptr<IpcSenderImpl> sender_ = std::make_unique<IpcSenderImpl>(exitSignal_);
};

TEST_F(IpcSenderImplTest, QueuedCallsWriteTheirLogLinesAsTheyAreSent) {
  kiv::test::LogCapture log;
  sender_->addSyncClient(client_);
  sender_->requestFileDownload(7, 30, 11, ItemType::FILE, DownloadReason::EAGER, "Finder", false,
                               std::nullopt);
  sender_->requestFileDownload(8, 31, 12, ItemType::FILE, DownloadReason::MFO_UPDATE, "mds", true, "c00kie");
  sender_->retryFailedDownloads({});
  // The value 99 has no name in the enumeration and is logged as its number, while the empty list
  // above leaves nothing after the colon.
  sender_->retryFailedDownloads({DownloadErrorReason::OFFLINE, static_cast<DownloadErrorReason::type>(99)});
  StaleOfficeFileNotification stale;
  stale.__set_name("report.docx");
  sender_->sendStaleOfficeFileNotification(InodeId(41), stale);
  sender_->sendMetric(MetricData("cache", "FIVE", MetricType::COUNT, 5, {}, {}));
  // NUMERIC_VALUE is added to the log line as metricNumericValue, but SOURCE is not logged.
  sender_->sendMetricForItemType(
      ItemType::FOLDER, MetricData("fpe", "WITH_NUMBER", MetricType::TIME, 9, {},
                                   {{MetricField::NUMERIC_VALUE, "12"}, {MetricField::SOURCE, "x"}}));
  sender_->showTransfers();
  // Three calls are enough to wait for: the server side records just the two metrics and
  // showTransfers. As showTransfers was queued last, its arrival means the calls before it have
  // run and written their lines.
  ASSERT_TRUE(syncSide_->waitForCalls(3));

  const std::vector<std::string> expected = {
      "Starting download request: 7, inodeId: 30, size: 11, downloadReason: EAGER, processName: Finder, "
      "isDescendantOfRedirectedFolder: 0, cookie: --",
      "Starting download request: 8, inodeId: 31, size: 12, downloadReason: MFO_UPDATE, processName: mds, "
      "isDescendantOfRedirectedFolder: 1, cookie:  c00kie",
      "RetryFailedDownloads downloadErrorReasons:",
      "RetryFailedDownloads downloadErrorReasons: OFFLINE 99",
      "Sending stale office file notification for: report.docx (inodeId=41)",
      "sendMetric moduleName: cache, metricName: FIVE, metricType: COUNT, metricValue: 5, inodeId: 0, "
      "inodeIdType: FILE",
      "sendMetric moduleName: fpe, metricName: WITH_NUMBER, metricType: TIME, metricValue: 9, inodeId: 0, "
      "inodeIdType: FOLDER, metricNumericValue: 12",
  };
  // Keeps the expected lines in the order they were logged and ignores unrelated records, so a
  // line that is missing, repeated or out of order makes the comparison fail.
  std::vector<std::string> seen;
  for (const auto& record : log.records()) {
    for (const auto& line : expected) {
      if (record.text == line) {
        seen.push_back(line);
      }
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(syncSide_->calls(),
            (std::vector<std::string>{"sendMetric FIVE", "sendMetric WITH_NUMBER", "showTransfers"}));
}

// Held chunk statuses wait for the release and then go out in their order, each its own call;
// other calls are not held, and statuses after the release are queued at once again.
TEST_F(IpcSenderImplTest, HeldChunkStatusesGoOutTogetherOnceReleased) {
  sender_->addSyncClient(client_);
  SendFileDataAsyncStatus ack;
  ack.__set_statusCode(SendFileDataAsyncStatusCode::CHUNK_ACK);
  SendFileDataAsyncStatus refused;
  refused.__set_statusCode(SendFileDataAsyncStatusCode::CHUNK_ERROR);
  refused.__set_errorCode(FSErrorCode::ITEM_NOT_READY);
  sender_->holdFileDataStatuses();
  sender_->reportSendFileDataAsyncStatus(1, ack);
  sender_->reportSendFileDataAsyncStatus(2, refused);
  sender_->reportSendFileDataAsyncStatus(3, ack);
  // Queued after the three held statuses and yet the first to arrive, which shows that holding
  // them does not block the queue.
  sender_->showTransfers();
  ASSERT_TRUE(syncSide_->waitForCalls(1));
  EXPECT_EQ(syncSide_->calls(), std::vector<std::string>{"showTransfers"});
  sender_->releaseFileDataStatuses();
  sender_->reportSendFileDataAsyncStatus(4, ack);
  // Five calls: showTransfers, the three held statuses and status 4, which was reported after the
  // release and so must come behind them.
  ASSERT_TRUE(syncSide_->waitForCalls(5));
  EXPECT_EQ(syncSide_->calls(), (std::vector<std::string>{"showTransfers", "status 1 1 0", "status 2 2 11",
                                                          "status 3 1 0", "status 4 1 0"}));
}

TEST_F(IpcSenderImplTest, AFailedQueuedCallIsLoggedAndDroppedAndTheQueueGoesOn) {
  kiv::test::LogCapture log;
  sender_->addSyncClient(client_);
  // 42 is outside the enumeration, so this call fails while its fields are turned into names and
  // never reaches the server. performAction below fails on the server instead, after being
  // recorded.
  sender_->sendMetric(
      MetricData("cache", "BAD_FIELD", MetricType::COUNT, 1, {}, {{static_cast<MetricField>(42), "?"}}));
  sender_->performAction({}, CloudProviderContextMenuItem::type(1), "Finder");
  sender_->openWebApp("/after");

  ASSERT_TRUE(syncSide_->waitForCalls(2));
  EXPECT_EQ(syncSide_->calls(), (std::vector<std::string>{"performAction", "openWebApp /after"}));
  // The bad metric was logged before it was dropped, with the reason.
  const int logged = log.find("metricName: BAD_FIELD");
  // Being greater than a position that is itself not negative also proves that this line was
  // found.
  const int dropped = log.find("Invalid MetricField value 42");
  EXPECT_GE(logged, 0);
  EXPECT_GT(dropped, logged);
  // No wait is needed: the queue runs one call at a time, so this line was written before
  // openWebApp went out.
  EXPECT_GE(log.find("Dropped performAction"), 0);
  EXPECT_FALSE(exitSignal_.isExitTriggered());

  try {
    sender_->metricFieldToString(static_cast<MetricField>(-1));
    FAIL() << "no exception";
  } catch (const EnumException& e) {
    EXPECT_EQ(exceptionMessage(e), "Invalid MetricField value -1");
  }
}

TEST_F(IpcSenderImplTest, ALostConnectionStopsTheEngineThroughTheExitSignal) {
  kiv::test::LogCapture log;
  // A grace of 50 ms replaces the default ten seconds, as this test has to sit through the whole
  // of it.
  sender_ = std::make_unique<IpcSenderImpl>(exitSignal_, std::chrono::milliseconds(50));
  sender_->addSyncClient(client_);
  sender_->showTransfers();
  ASSERT_TRUE(syncSide_->waitForCalls(1));

  peer_.reset();  // the sync application's socket is gone, its process (this one) runs on
  // A direct call lets the failure reach its caller and leaves the engine running.
  EXPECT_THROW(sender_->getSyncPid(), TTransportException);
  EXPECT_FALSE(exitSignal_.isExitTriggered());

  // The same failure in a queued call has no caller to reach. No exit signal comes within the
  // grace, so the sender fires it with the transport exception as its error, which
  // throwExceptionIfSet then rethrows.
  sender_->showTransfers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return exitSignal_.isExitTriggered(); }));
  EXPECT_THROW(exitSignal_.throwExceptionIfSet(), TTransportException);
  EXPECT_TRUE(log.waitFor("Lost the connection to the sync application while sending showTransfers"));
  sender_.reset();  // its thread logs no more once the capture ends
}

// A quitting sync application closes its sockets before its process ends; the process watcher's
// exit signal that follows within the grace makes the failed call part of an orderly end.
TEST_F(IpcSenderImplTest, AConnectionThatClosesAsTheSyncApplicationQuitsEndsTheEngineInOrder) {
  kiv::test::LogCapture log;
  sender_->addSyncClient(client_);
  sender_->showTransfers();
  ASSERT_TRUE(syncSide_->waitForCalls(1));

  peer_.reset();
  sender_->openWebApp("/late");
  ASSERT_TRUE(log.waitFor("The connection to the sync application failed while sending openWebApp"));
  // The sender is still within its grace here: it has logged the failure but not yet judged the
  // connection lost.
  EXPECT_FALSE(exitSignal_.isExitTriggered());
  // Stands in for the process watcher. With boost::none the exit carries no error, so
  // throwExceptionIfSet has nothing to throw.
  exitSignal_("Engine Process Exit", boost::none);
  EXPECT_NO_THROW(exitSignal_.throwExceptionIfSet());
  // The sender is stopped at once, its thread no longer waiting, before the capture ends.
  sender_.reset();
  EXPECT_EQ(log.count("Lost the connection to the sync application"), 0);
}

TEST_F(IpcSenderImplTest, WithoutAClientDirectCallsFailClearlyAndQueuedOnesAreDropped) {
  kiv::test::LogCapture log;
  sender_->tarnelReady(TarnelInfo());  // skipped
  EXPECT_THROW(sender_->getSyncPid(), NoSyncClientException);
  EXPECT_THROW(sender_->initFileSystemInfo(NodeMetadata(), {}, {}, {}, {}), NoSyncClientException);
  sender_->openWebApp("/before");
  // This wait must come before addSyncClient: a queued call takes the client that is current when
  // it runs, so "/before" could otherwise still be sent.
  ASSERT_TRUE(log.waitFor("Dropped openWebApp: no sync application client is set"));

  sender_->addSyncClient(client_);
  sender_->openWebApp("/after");
  EXPECT_EQ(sender_->getSyncPid(), 4321);
  ASSERT_TRUE(syncSide_->waitForCalls(1));
  // The absence of "/before" shows that a dropped call is not kept for a later client.
  EXPECT_EQ(syncSide_->calls(), std::vector<std::string>{"openWebApp /after"});
}

TEST_F(IpcSenderImplTest, AnEmptyChecksumIsNoChecksum) {
  sender_->addSyncClient(client_);
  EXPECT_EQ(sender_->getKivItemChecksum(InodeId(5), ItemType::FILE), "abc123");
  EXPECT_EQ(sender_->getKivItemChecksum(InodeId(6), ItemType::FILE), std::nullopt);
}

}  // namespace
}  // namespace kiv
