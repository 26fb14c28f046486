#include "shared/IPC/serverthread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransportException.h>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctestsupport.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

std::shared_ptr<TSimpleServer> makeServer(std::shared_ptr<TServerTransport> socket,
                                          std::shared_ptr<test::RecordingHandler> handler) {
  return std::make_shared<TSimpleServer>(std::make_shared<kiv::SyncToTarnelProcessor>(std::move(handler)),
                                         std::move(socket), createTransportFactory(),
                                         createProtocolFactory());
}

// The server's own handler, which must keep hearing of its connections.
class CountingEvents : public TServerEventHandler {
 public:
  void preServe() override { ++listened; }
  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                      std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    ++connections;
    return nullptr;
  }
  std::atomic<int> listened{0};
  std::atomic<int> connections{0};
};

// A socket that listens and then fails its first accept, as a socket does that stops accepting.
class FailingAccept : public TServerTransport {
 public:
  explicit FailingAccept(std::shared_ptr<TServerTransport> socket) : socket_(std::move(socket)) {}
  bool isOpen() const override { return socket_->isOpen(); }
  void listen() override { socket_->listen(); }
  void interrupt() override { socket_->interrupt(); }
  void close() override { socket_->close(); }

 protected:
  std::shared_ptr<TTransport> acceptImpl() override {
    throw TTransportException(TTransportException::UNKNOWN, "accept failed");
  }

 private:
  std::shared_ptr<TServerTransport> socket_;
};

class ServerThreadTest : public ::testing::Test {
 protected:
  kiv::test::TempDir dir;
  const std::string path = (dir / "server.sock").string();
  std::shared_ptr<test::RecordingHandler> handler = std::make_shared<test::RecordingHandler>();
};

// A client connects as soon as the constructor returns; the server's own handler hears every
// event; after stop() nothing listens any more, and a stop is not an end of serving.
TEST_F(ServerThreadTest, ListensBeforeTheConstructorReturnsAndServesUntilStopped) {
  auto server = makeServer(createServerTransport(path), handler);
  auto events = std::make_shared<CountingEvents>();
  server->setServerEventHandler(events);
  std::atomic<int> ended{0};
  ServerThread serving(server, "ServerThreadTest", [&](std::exception_ptr) { ++ended; });
  EXPECT_EQ(events->listened, 1);

  test::TestClient client(path);
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return handler->onlineStatusCalls == 1; }));
  EXPECT_EQ(events->connections, 1);

  serving.stop();
  serving.stop();
  const int fd = kiv::test::rawConnect(path);
  EXPECT_LT(fd, 0) << "something still listens after stop()";
  if (fd >= 0) {
    ::close(fd);
  }
  EXPECT_EQ(ended, 0);
}

// Listening at a path where a live server of ours listens fails in the constructor, and the first
// server goes on serving.
TEST_F(ServerThreadTest, APathInUseFailsInTheConstructor) {
  ServerThread first(makeServer(createServerTransport(path), handler), "first");
  EXPECT_THROW(ServerThread(makeServer(createServerTransport(path), handler), "second"), std::exception);

  test::TestClient client(path);
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return handler->onlineStatusCalls == 1; }));
}

// A socket that stops accepting after the server listened ends serving: the owner hears it.
TEST_F(ServerThreadTest, AnEndOfServingAfterListeningGoesToTheOwner) {
  std::promise<std::exception_ptr> ended;
  ServerThread serving(makeServer(std::make_shared<FailingAccept>(createServerTransport(path)), handler),
                       "failing", [&](std::exception_ptr error) { ended.set_value(error); });
  auto heard = ended.get_future();
  ASSERT_EQ(heard.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(heard.get(), nullptr) << "serve() returned: no exception to pass on";
}

}  // namespace
}  // namespace kiv::ipc
