// The listening server over real Unix sockets: a peer that stops or trickles in the middle of a
// message loses its connection after the read time-out and the next peer is served, while idle
// connections and slow handlers are never timed out.
#include "tarnel/ipc/simplelisteningserver.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/synctestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// Short, so that the tests need not wait long for a drop; long enough that a whole small message,
// written at once, always arrives within it.
constexpr milliseconds kTimeout{300};

// The bytes of one one-way sendFileDataAsync call as a client writes them.
std::string fileDataMessage(const std::string& data) {
  auto frame = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  SyncToTarnelClient writer(ipc::createProtocolFactory()->getProtocol(frame));
  writer.send_sendFileDataAsync(7, data, 0);
  return frame->getBufferAsString();
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether the server closed the connection (a reset when bytes of ours were left unread); false
// after a while instead of hanging when it does not.
bool closedByServer(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class SimpleListeningServerTest : public ::testing::Test {
 protected:
  SimpleListeningServerTest() {
    server_ = std::make_shared<SimpleListeningServer>(
        std::make_shared<SyncToTarnelProcessor>(handler_), ipc::createServerTransport(path_),
        ipc::createTransportFactory(), ipc::createProtocolFactory(), kTimeout);
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~SimpleListeningServerTest() override {
    server_->stop();
    thread_.join();
  }

  // Before the server: it outlives the serving thread, which logs into it.
  kiv::test::LogCapture log_;
  kiv::test::TempDir dir_;
  const std::string path_ = (dir_ / "server.sock").string();
  std::shared_ptr<test::CountingSyncHandler> handler_ = std::make_shared<test::CountingSyncHandler>();
  std::shared_ptr<SimpleListeningServer> server_;
  std::thread thread_;
};

TEST_F(SimpleListeningServerTest, APeerStuckMidMessageIsDroppedAndTheNextPeerIsServed) {
  const std::string message = fileDataMessage(std::string(1000, 'x'));
  const int stuck = kiv::test::rawConnect(path_);
  ASSERT_GE(stuck, 0);
  sendAll(stuck, message.substr(0, message.size() / 2));

  test::SyncToTarnelTestClient next(path_);
  auto call = std::async(std::launch::async, [&] { next.client->onlineStatus(OnlineStatus::ONLINE); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  call.get();
  EXPECT_EQ(handler_->onlineStatusCalls, 1);

  EXPECT_TRUE(closedByServer(stuck));
  ::close(stuck);
  EXPECT_EQ(handler_->chunkCount(), 0u);
  const auto records = log_.records();
  const auto drop = std::find_if(records.begin(), records.end(), [](const auto& record) {
    return record.text.find("Dropped an IPC connection: a message did not arrive in full within 300 ms") !=
           std::string::npos;
  });
  ASSERT_NE(drop, records.end());
  EXPECT_EQ(drop->level, logging::Level::warning);
}

TEST_F(SimpleListeningServerTest, AMessageInPiecesIsServedOnlyWhenItCompletesWithinTheTimeOut) {
  struct Case {
    const char* name;
    int pieces;
    milliseconds pause;  // between pieces, each shorter than the time-out
    bool served;
  };
  const Case cases[] = {
      {"two pieces close together", 2, kTimeout / 4, true},
      {"a trickle that outlasts the time-out", 8, kTimeout / 3, false},
  };
  const std::string message = fileDataMessage("piecewise");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dropsBefore = log_.count("Dropped an IPC connection");
    const std::size_t before = handler_->chunkCount();
    const int fd = kiv::test::rawConnect(path_);
    ASSERT_GE(fd, 0);
    const std::size_t step = message.size() / static_cast<std::size_t>(c.pieces) + 1;
    for (std::size_t at = 0; at < message.size(); at += step) {
      if (at > 0) {
        std::this_thread::sleep_for(c.pause);
      }
      // The server may have dropped the trickling peer already; later pieces then go nowhere.
      ::send(fd, message.data() + at, std::min(step, message.size() - at), MSG_NOSIGNAL);
    }
    if (c.served) {
      EXPECT_TRUE(kiv::test::waitUntil([&] { return handler_->chunkCount() == before + 1; }));
      ::shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    EXPECT_EQ(handler_->chunkCount(), before + (c.served ? 1 : 0));
    EXPECT_EQ(log_.count("Dropped an IPC connection") - dropsBefore, c.served ? 0 : 1);
  }
}

TEST_F(SimpleListeningServerTest, AConnectionThatNeverSpeaksGivesWayToTheNextPeer) {
  // Connected first and silent for good: the peer that connects after it is served all the same.
  const int silent = kiv::test::rawConnect(path_);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(kTimeout);  // the server is waiting on it

  test::SyncToTarnelTestClient next(path_);
  auto call = std::async(std::launch::async, [&] { next.client->onlineStatus(OnlineStatus::ONLINE); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  call.get();
  EXPECT_EQ(handler_->onlineStatusCalls, 1);
  EXPECT_TRUE(closedByServer(silent));
  ::close(silent);
  EXPECT_EQ(log_.count("Dropped an IPC connection that sent nothing while another peer waited"), 1);

  // A peer that has spoken keeps its channel against one that waits.
  const int waiting = kiv::test::rawConnect(path_);
  ASSERT_GE(waiting, 0);
  std::this_thread::sleep_for(kTimeout);
  next.client->onlineStatus(OnlineStatus::OFFLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 2);
  ::close(waiting);
}

TEST_F(SimpleListeningServerTest, NeitherAnIdleConnectionNorASlowHandlerIsTimedOut) {
  test::SyncToTarnelTestClient peer(path_);
  std::this_thread::sleep_for(kTimeout * 3);  // idle, before its first message
  peer.client->onlineStatus(OnlineStatus::ONLINE);

  handler_->handlerDelayMs = (kTimeout * 3).count();
  peer.client->onlineStatus(OnlineStatus::ONLINE);
  handler_->handlerDelayMs = 0;

  std::this_thread::sleep_for(kTimeout * 3);  // idle, between messages
  peer.client->onlineStatus(OnlineStatus::OFFLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 3);
  EXPECT_EQ(log_.count("Dropped an IPC connection"), 0);
}

}  // namespace
}  // namespace kiv
