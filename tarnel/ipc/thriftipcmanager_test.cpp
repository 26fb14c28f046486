// The channel pair over real Unix sockets in a temporary HOME: stale sockets, serving one
// connection at a time, broken peers, shutdown, and the client's single connection attempt.
#include "tarnel/ipc/thriftipcmanager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/synctestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using apache::thrift::transport::TTransportException;
using test::SyncToTarnelTestClient;

// The count is atomic because the handler runs on the peer manager's server thread while the test
// thread polls it.
class TarnelToSyncRecorder : public TarnelToSyncNull {
 public:
  void showTransfers() override { ++calls; }
  std::atomic<int> calls{0};
};

class ThriftIpcManagerTest : public ::testing::Test {
 protected:
  std::string path(const std::string& pipe) const { return (home_.home() / (".Test_" + pipe)).string(); }

  // Every manager made here shares the fixture's handler and paths, so a test that builds a second
  // one goes on counting where the first stopped.
  std::unique_ptr<ThriftIpcManager> makeManager() {
    return std::make_unique<ThriftIpcManager>(path("SyncToTarnel"), path("TarnelToSync"),
                                              std::make_shared<SyncToTarnelProcessor>(handler_), exitSignal_);
  }

  kiv::test::ScopedHome home_;
  ExitSignal exitSignal_;
  std::shared_ptr<test::CountingSyncHandler> handler_ = std::make_shared<test::CountingSyncHandler>();
};

// A socket file as a crashed run leaves it: bound, never unlinked, nobody listening.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST_F(ThriftIpcManagerTest, ReplacesAStaleSocketAndServesAPeerThatConnectedBeforeTheServerStarted) {
  leaveStaleSocket(path("SyncToTarnel"));
  ASSERT_EQ(kiv::test::rawConnect(path("SyncToTarnel")), -1);

  auto manager = makeManager();
  // The constructor already listens, so the kernel completes this connect and keeps the sent bytes
  // until someone accepts.
  SyncToTarnelTestClient early(path("SyncToTarnel"));
  early.client->sendFileDataAsync(1, "queued before the server ran", 0);
  EXPECT_EQ(handler_->chunkCount(), 0u);  // there is no server thread yet

  manager->startServer();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return handler_->chunkCount() == 1; }));
  // This call waits for its reply and requests are handled in order, so the count can be read at
  // once; the one-way chunk above had to be polled for.
  early.client->onlineStatus(OnlineStatus::ONLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);

  // Stopping closes the listening socket but leaves its file for the next run to replace.
  early.close();
  manager.reset();
  EXPECT_TRUE(std::filesystem::exists(path("SyncToTarnel")));
  EXPECT_EQ(kiv::test::rawConnect(path("SyncToTarnel")), -1);
  manager = makeManager();
  manager->startServer();
  SyncToTarnelTestClient next(path("SyncToTarnel"));
  next.client->onlineStatus(OnlineStatus::OFFLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 2);
}

TEST_F(ThriftIpcManagerTest, ASecondPeerIsServedOnlyAfterTheFirstDisconnects) {
  auto manager = makeManager();
  manager->startServer();
  SyncToTarnelTestClient first(path("SyncToTarnel"));
  first.client->onlineStatus(OnlineStatus::ONLINE);

  SyncToTarnelTestClient second(path("SyncToTarnel"));
  // The call blocks until its reply comes, so it gets a thread of its own; the test thread has to
  // go on using the first connection.
  auto secondCall =
      std::async(std::launch::async, [&] { second.client->onlineStatus(OnlineStatus::ONLINE); });
  // While the server thread runs the first connection, the second one's call stays unanswered.
  for (int i = 0; i < 3; ++i) {
    first.client->onlineStatus(OnlineStatus::ONLINE);
  }
  // A zero wait only reads the state. The three round trips above gave the server time in which it
  // would have answered the second peer if it served both.
  EXPECT_EQ(secondCall.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(handler_->onlineStatusCalls, 4);

  first.close();
  ASSERT_EQ(secondCall.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  secondCall.get();
  EXPECT_EQ(handler_->onlineStatusCalls, 5);
}

TEST_F(ThriftIpcManagerTest, APeerThatLeavesMidMessageEndsOnlyItsOwnConnection) {
  auto manager = makeManager();
  manager->startServer();

  // Half of a one-way call's frame, then the peer is gone.
  auto frame = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  {
    // The writer has a memory buffer for its transport, and send_ writes the request without
    // waiting for a reply, so the buffer ends up with one complete call in wire form.
    auto protocol = ipc::createProtocolFactory()->getProtocol(frame);
    SyncToTarnelClient writer(protocol);
    writer.send_sendFileDataAsync(7, std::string(1000, 'x'), 0);
  }
  const std::string bytes = frame->getBufferAsString();
  int fd = kiv::test::rawConnect(path("SyncToTarnel"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size() / 2));
  ::close(fd);

  SyncToTarnelTestClient next(path("SyncToTarnel"));
  next.client->sendFileDataAsync(8, "whole", 0);
  next.client->onlineStatus(OnlineStatus::ONLINE);
  // The chunk is one-way, so the two-way call after it is what makes the count final. A count of 1
  // shows that the truncated chunk never reached the handler.
  ASSERT_EQ(handler_->chunkCount(), 1u);
  EXPECT_EQ(handler_->chunks[0], "whole");
}

TEST_F(ThriftIpcManagerTest, DestructionInterruptsAnIdlePeerAndLogsTheShutdownInOrder) {
  kiv::test::LogCapture log;
  auto manager = makeManager();
  manager->startServer();
  SyncToTarnelTestClient idle(path("SyncToTarnel"));
  idle.client->onlineStatus(OnlineStatus::ONLINE);

  manager.reset();

  // The check against 0 is needed once only: the comparisons put the other two positions above the
  // first, so they are found as well.
  const int stopping = log.find("Stopping IPC sender");
  const int waiting = log.find("Waiting for IPC server thread to exit");
  const int exited = log.find("IPC server thread exited");
  ASSERT_GE(stopping, 0);
  EXPECT_LT(stopping, waiting);
  EXPECT_LT(waiting, exited);
  // The idle peer sees its connection closed.
  EXPECT_THROW(idle.client->onlineStatus(OnlineStatus::ONLINE), TTransportException);
  // The destructor sets stopping_ before it stops the server, so runServer() takes the end of
  // serve() for a shutdown and leaves the signal alone.
  EXPECT_FALSE(exitSignal_.isExitTriggered());
}

TEST_F(ThriftIpcManagerTest, StartSenderMakesOneAttemptAndALaterOneSucceedsOnceThePeerListens) {
  auto manager = makeManager();
  try {
    manager->startSender();
    FAIL() << "connected without a listener";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
  }
  EXPECT_FALSE(manager->getSender()->isOpen());

  // The peer's side of the pair, built the same way.
  auto peerHandler = std::make_shared<TarnelToSyncRecorder>();
  // Its client path has no listener, which does not matter: the constructor only prepares the
  // client, and this manager's startSender() is never called.
  ThriftIpcManager peer(path("TarnelToSync"), path("Unused"),
                        std::make_shared<TarnelToSyncProcessor>(peerHandler), exitSignal_);
  peer.startServer();

  manager->startSender();
  EXPECT_TRUE(manager->getSender()->isOpen());
  TarnelToSyncClient client(manager->getSenderProtocol());
  client.showTransfers();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return peerHandler->calls == 1; }));

  manager->stopSender();
  EXPECT_FALSE(manager->getSender()->isOpen());
}

// The listening descriptor of the socket at `path`, or -1.
int listeningDescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    int listening = 0;
    socklen_t flagLength = sizeof(listening);
    // getsockname() fails for descriptors that are no sockets, which skips them. A connection
    // accepted from the listener reports the same path, so SO_ACCEPTCONN has to tell the listener
    // from it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && path == address.sun_path &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening != 0) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ThriftIpcManagerTest, AFailedServerSocketStopsTheEngineThroughTheExitSignal) {
  kiv::test::LogCapture log;
  auto manager = makeManager();
  manager->startServer();
  SyncToTarnelTestClient client(path("SyncToTarnel"));
  // A finished round trip proves that serve() is running; closing the client then sends the server
  // thread back to accepting.
  client.client->onlineStatus(OnlineStatus::ONLINE);
  client.close();

  const int fd = listeningDescriptorOf(path("SyncToTarnel"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // the next accept fails

  // serve() returns with neither stopping_ nor the exit signal set, so runServer() throws, logs
  // the error in its own handler and fires the signal from there. It logs before it fires, so the
  // messages can be read without waiting.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return exitSignal_.isExitTriggered(); }));
  EXPECT_GE(log.find("TServerTransport died: "), 0);
  EXPECT_GE(log.find("IPC server error: "), 0);
  EXPECT_ANY_THROW(exitSignal_.throwExceptionIfSet());
}

}  // namespace
}  // namespace kiv
