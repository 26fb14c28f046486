// The menu-bar channels' messages on real sockets of our transport: what our processor answers to
// each kind of message a peer may send, and how our locked client takes the replies it gets.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerTransport.h>

#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "shared/IPC/domainsocketipc.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/synctouiprocessor.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {
namespace {

namespace P = apache::thrift::protocol;
using apache::thrift::TApplicationException;

// The menu-bar application's handler with one failing two-way method.
class Handler : public uiipc::SyncToUINull {
 public:
  void getWebView2Version(std::string&) override { throw std::runtime_error("no web view"); }
};

struct Reply {
  P::TMessageType type;
  int32_t seqid;
  std::optional<int> exceptionType;  // of an exception reply
};

// Writes one message with an empty argument record.
void send(P::TProtocol& out, const std::string& method, P::TMessageType type, int32_t seqid) {
  out.writeMessageBegin(method, type, seqid);
  out.writeStructBegin("args");
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  out.getTransport()->flush();
}

Reply receive(P::TProtocol& in) {
  std::string name;
  P::TMessageType type;
  int32_t seqid = 0;
  in.readMessageBegin(name, type, seqid);
  Reply reply{type, seqid, std::nullopt};
  if (type == P::T_EXCEPTION) {
    TApplicationException x;
    x.read(&in);
    reply.exceptionType = x.getType();
  } else {
    in.skip(P::T_STRUCT);
  }
  in.readMessageEnd();
  return reply;
}

// A sync application that answers every two-way UIToSync call with an empty result record, but
// hasActiveOnDemandDownloads with true.
class BareSyncApp {
 public:
  explicit BareSyncApp(const std::string& path) : socket_(kiv::ipc::createServerTransport(path)) {
    socket_->listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~BareSyncApp() {
    socket_->interrupt();
    socket_->interruptChildren();
    thread_.join();
    socket_->close();
  }

 private:
  void serve() {
    try {
      auto connection = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket_->accept());
      P::TBinaryProtocol protocol(connection);
      for (;;) {
        std::string name;
        P::TMessageType type;
        int32_t seqid = 0;
        protocol.readMessageBegin(name, type, seqid);
        protocol.skip(P::T_STRUCT);
        protocol.readMessageEnd();
        if (type != P::T_CALL) {
          continue;
        }
        protocol.writeMessageBegin(name, P::T_REPLY, seqid);
        protocol.writeStructBegin("result");
        if (name == "hasActiveOnDemandDownloads") {
          protocol.writeFieldBegin("success", P::T_BOOL, 0);
          protocol.writeBool(true);
          protocol.writeFieldEnd();
        }
        protocol.writeFieldStop();
        protocol.writeStructEnd();
        protocol.writeMessageEnd();
        connection->flush();
      }
    } catch (const apache::thrift::transport::TTransportException&) {
      // The test ended the connection or the server.
    }
  }

  std::shared_ptr<apache::thrift::transport::TServerTransport> socket_;
  std::thread thread_;
};

TEST(KivIpcWire, MessagesAndReplies) {
  kiv::test::ScopedHome home;
  const std::string uiPath = (home.home() / ".Kiv_UIServer").string();
  auto socket = kiv::ipc::createServerTransport(uiPath);
  socket->listen();
  auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
      makeSyncToUIProcessor(std::make_shared<Handler>()), socket, kiv::ipc::createTransportFactory(),
      kiv::ipc::createProtocolFactory());
  std::thread serving([server] { server->serve(); });

  auto channel = kiv::ipc::createClient(uiPath);
  channel.transport->open();
  auto& wire = *channel.protocol;
  // What our processor answers; each case is followed by a call whose reply must come next, so a
  // stray reply to the case shows.
  const struct {
    const char* name;
    const char* method;
    P::TMessageType type;
    std::optional<Reply> expected;  // nullopt: no reply
  } served[] = {
      {"unknown method", "noSuchMethod", P::T_CALL,
       Reply{P::T_EXCEPTION, 41, TApplicationException::UNKNOWN_METHOD}},
      {"one-way method sent as a call", "engineReady", P::T_CALL, std::nullopt},
      {"two-way method sent as one-way", "isUpdateAvailable", P::T_ONEWAY,
       Reply{P::T_REPLY, 41, std::nullopt}},
      {"failing handler", "getWebView2Version", P::T_CALL,
       Reply{P::T_EXCEPTION, 41, TApplicationException::UNKNOWN}},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    send(wire, c.method, c.type, 41);
    if (c.expected) {
      const auto reply = receive(wire);
      EXPECT_EQ(reply.type, c.expected->type);
      EXPECT_EQ(reply.seqid, c.expected->seqid);
      EXPECT_EQ(reply.exceptionType, c.expected->exceptionType);
    }
    send(wire, "isUpdateAvailable", P::T_CALL, 42);
    const auto next = receive(wire);
    EXPECT_EQ(next.type, P::T_REPLY);
    EXPECT_EQ(next.seqid, 42);
  }
  channel.transport->close();
  server->stop();
  serving.join();

  // How our client takes replies: a missing result fails the call with code 5 and leaves the
  // connection in step; a void method's empty result is its success.
  const std::string syncPath = (home.home() / ".Kiv_EngineServer").string();
  BareSyncApp sync(syncPath);
  UIToSyncConnection client(syncPath);
  try {
    client.call([](auto& c) { return c.processId(); });
    ADD_FAILURE() << "a reply without its result was taken";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
  }
  EXPECT_TRUE(client.isOpen());
  EXPECT_NO_THROW(client.call([](auto& c) { c.writeHiddenStatesSyncNoMetrics({}, {}, {}); }));
  EXPECT_TRUE(client.call([](auto& c) { return c.hasActiveOnDemandDownloads(); }));
}

// What the link's transport tells its delegate about the end of the connection.
class EndRecorder : public kiv::ipc::DomainSocketIPCDelegate {
 public:
  void domainSocketIPC(kiv::ipc::DomainSocketIPCCore&,
                       const std::optional<kiv::ipc::IPCError>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(error);
    changed_.notify_all();
  }
  std::optional<std::optional<kiv::ipc::IPCError>> firstEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kiv::test::kWaitTimeout, [&] { return !ends_.empty(); })) {
      return std::nullopt;
    }
    return ends_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<kiv::ipc::IPCError>> ends_;
};

TEST(KivIpcWire, ASyncApplicationThatQuitsDuringACallEndsTheLinkInOrder) {
  // The sync application reads our call whole and quits without answering: the call fails, and
  // the end of the connection is still the peer's orderly one, not an error of ours.
  kiv::test::ScopedHome home;
  const std::string syncPath = (home.home() / ".Kiv_EngineServer").string();
  const std::string uiPath = (home.home() / ".Kiv_UIServer").string();
  auto listening = kiv::ipc::createServerTransport(syncPath);
  listening->listen();
  std::thread quitting([&] {
    auto connection = std::make_shared<apache::thrift::transport::TBufferedTransport>(listening->accept());
    P::TBinaryProtocol protocol(connection);
    std::string name;
    P::TMessageType type;
    int32_t seqid = 0;
    protocol.readMessageBegin(name, type, seqid);
    protocol.skip(P::T_STRUCT);
    protocol.readMessageEnd();
    connection->close();
  });
  kiv::ipc::DomainSocketIPC<UIToSyncConnection> link(syncPath, uiPath,
                                                     makeSyncToUIProcessor(std::make_shared<Handler>()));
  auto ends = std::make_shared<EndRecorder>();
  link.setDelegate(ends);
  auto client = link.client();
  ASSERT_NE(client, nullptr);
  EXPECT_ANY_THROW(client->call([](auto& c) { return c.processId(); }));
  quitting.join();
  EXPECT_FALSE(client->isOpen());
  EXPECT_TRUE(client->closedByPeer());
  const auto end = ends->firstEnd();
  ASSERT_TRUE(end.has_value()) << "the end of the connection was never reported";
  EXPECT_FALSE(end->has_value()) << (*end)->description;
  listening->close();
}

}  // namespace
}  // namespace kiv::ui
