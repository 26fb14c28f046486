// Generated SyncToTarnel services over our transport and real Unix-domain sockets: intact data, the
// limits, and a message budget that lasts for the life of a connection.
#include "shared/IPC/ipctransport.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include "shared/IPC/ipctestsupport.h"
#include "shared/IPC/socketpath.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransportException;
using namespace kiv::ipc::test;

class IpcTransportTest : public ::testing::Test {
 protected:
  std::string path() const { return socketPath(dir_.path().string(), "Drive", "SyncToTarnel").string(); }

  kiv::test::TempDir dir_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (auto& c : data) {
    c = static_cast<char>(gen());
  }
  return data;
}

TEST_F(IpcTransportTest, ServesCallsAndCarriesFileDataIntact) {
  TestServer server(path(), handler_);
  TestClient client(path());

  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);

  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, static_cast<std::size_t>(kMaxStringBytes)}) {
    const std::string data = pattern(size, static_cast<unsigned>(size));
    client.client->sendFileData(42, data, 7);
    std::lock_guard<std::mutex> lock(handler_->mutex);
    EXPECT_EQ(handler_->lastRequestId, 42);
    EXPECT_EQ(handler_->lastOffset, 7);
    EXPECT_TRUE(handler_->lastData == data) << "chunk of " << size << " bytes arrived changed";
  }
}

// Without time-outs both ends call recv() and send() on their sockets themselves: small calls and
// data larger than the buffers still arrive whole, and a server that goes away ends the client's
// next call instead of leaving it waiting.
TEST_F(IpcTransportTest, ClientWithoutTimeOutsCallsAndSeesTheServerGo) {
  auto server = std::make_unique<TestServer>(path(), handler_);
  ClientChannel channel = createClient(path());
  channel.transport->open();
  kiv::SyncToTarnelClient client(channel.protocol);

  for (int i = 0; i < 100; ++i) {
    client.onlineStatus(kiv::OnlineStatus::ONLINE);
  }
  EXPECT_EQ(handler_->onlineStatusCalls, 100);
  for (const std::size_t size : {std::size_t{kBufferBytes} - 40, std::size_t{3} << 20 | 5}) {
    const std::string data = pattern(size, static_cast<unsigned>(size));
    client.sendFileData(9, data, 11);
    std::lock_guard<std::mutex> lock(handler_->mutex);
    EXPECT_TRUE(handler_->lastData == data) << "chunk of " << size << " bytes arrived changed";
  }

  server.reset();
  EXPECT_THROW(client.onlineStatus(kiv::OnlineStatus::ONLINE), TTransportException);
}

TEST_F(IpcTransportTest, ClientWithoutListenerIsNotOpenAndCanConnectLater) {
  ClientChannel channel = createClient(path());
  try {
    channel.transport->open();
    FAIL() << "opened a socket nobody listens on";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
  }
  EXPECT_FALSE(channel.transport->isOpen());

  TestServer server(path(), handler_);
  channel.transport->open();
  kiv::SyncToTarnelClient(channel.protocol).onlineStatus(kiv::OnlineStatus::OFFLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);
}

// Thrift keeps a message-size budget per transport that only framed transports reset; a long-lived
// buffered connection must not run out of it however much it carries.
constexpr std::uint64_t kBurstBytes = 128ull << 20;

std::uint64_t sendBurst(const std::string& socket, std::uint64_t totalBytes) {
  TestClient client(socket);
  std::uint64_t sent = 0;
  // Chunks that fit the read buffer are borrowed from it, the reads Thrift's budget counts.
  const std::string chunk = pattern(4096, 1);
  while (sent < totalBytes) {
    client.client->sendFileDataAsync(1, chunk, static_cast<int64_t>(sent));
    sent += chunk.size();
  }
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);  // throws if the server dropped us
  return sent;
}

TEST_F(IpcTransportTest, OneWayBurstBeyondHundredMegabytesKeepsTheConnection) {
  TestServer server(path(), handler_);
  const std::uint64_t sent = sendBurst(path(), kBurstBytes);
  EXPECT_EQ(handler_->asyncBytes, sent);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);
}

// The same burst on Thrift's buffered transport alone: the connection is dropped part-way, which
// is why our transport resets the budget per message.
TEST_F(IpcTransportTest, ThriftBufferedTransportAloneDropsTheSameBurst) {
  class PlainFactory : public apache::thrift::transport::TTransportFactory {
   public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> t) override {
      return std::make_shared<apache::thrift::transport::TBufferedTransport>(t, kBufferBytes);
    }
  };
  TestServer server(path(), handler_, std::make_shared<PlainFactory>());
  EXPECT_THROW(sendBurst(path(), kBurstBytes), TTransportException);
  EXPECT_LT(handler_->asyncBytes, kBurstBytes);
}

// Frames that break a limit: each must close its own connection promptly (not wait for more bytes),
// reach no handler, and leave the server serving.
struct BadFrame {
  const char* name;
  std::function<std::string()> bytes;
};

std::string withArgs(const std::function<void(TProtocol&)>& body) {
  return serializeCall("sendFileDataAsync", [&](TProtocol& p) {
    p.writeStructBegin("args");
    body(p);
    p.writeFieldStop();
    p.writeStructEnd();
  });
}

std::vector<BadFrame> badFrames() {
  return {
      {"string one byte over the limit",
       [] {
         std::string frame = withArgs([](TProtocol& p) {
           p.writeFieldBegin("data", apache::thrift::protocol::T_STRING, 2);
           p.writeI32(kMaxStringBytes + 1);
         });
         return frame.substr(0, frame.size() - 1);  // no stop byte: only the header arrives
       }},
      {"negative string size",
       [] {
         return withArgs([](TProtocol& p) {
           p.writeFieldBegin("data", apache::thrift::protocol::T_STRING, 2);
           p.writeI32(-5);
         });
       }},
      {"list of a billion elements",
       [] {
         return withArgs([](TProtocol& p) {
           p.writeFieldBegin("x", apache::thrift::protocol::T_LIST, 9);
           p.writeListBegin(apache::thrift::protocol::T_STRUCT, 1 << 30);
         });
       }},
      {"map one element over the limit",
       [] {
         return withArgs([](TProtocol& p) {
           p.writeFieldBegin("x", apache::thrift::protocol::T_MAP, 9);
           p.writeMapBegin(apache::thrift::protocol::T_I64, apache::thrift::protocol::T_I64,
                           kMaxContainerElements + 1);
         });
       }},
      {"structs nested past the recursion limit",
       [] {
         return withArgs([](TProtocol& p) {
           for (int i = 0; i < kMaxRecursionDepth + 8; ++i) {
             p.writeFieldBegin("x", apache::thrift::protocol::T_STRUCT, 9);
           }
         });
       }},
      {"versioned header with a method name longer than any of ours",
       [] {
         std::string frame(8, '\0');
         const std::uint32_t header = htonl(0x80010000u | apache::thrift::protocol::T_ONEWAY);
         const std::uint32_t length = htonl(1u << 20);
         std::memcpy(frame.data(), &header, 4);
         std::memcpy(frame.data() + 4, &length, 4);
         return frame;
       }},
      {"unversioned header with a method name longer than any of ours",
       [] {
         std::string frame(4, '\0');
         const std::uint32_t length = htonl(1u << 20);
         std::memcpy(frame.data(), &length, 4);
         return frame;
       }},
      {"unknown field type code",
       [] {
         return withArgs([](TProtocol& p) {
           p.writeByte(0x7e);
           p.writeI16(2);
         });
       }},
      {"unknown container element type code",
       [] {
         return withArgs([](TProtocol& p) {
           p.writeFieldBegin("x", apache::thrift::protocol::T_LIST, 9);
           p.writeByte(0x59);
           p.writeI32(3);
         });
       }},
      {"unknown message type",
       [] {
         std::string frame = fileDataAsyncCall(1, "x", 0);
         frame[3] = 0x59;  // the low byte of the versioned header
         return frame;
       }},
      {"message of more than the message limit",
       [] {
         const std::string chunk(static_cast<std::size_t>(kMaxStringBytes), 'x');
         return withArgs([&](TProtocol& p) {
           for (int i = 0; i <= kMaxMessageBytes / kMaxStringBytes; ++i) {
             p.writeFieldBegin("data", apache::thrift::protocol::T_STRING, 2);
             p.writeBinary(chunk);
             p.writeFieldEnd();
           }
         });
       }},
  };
}

TEST_F(IpcTransportTest, FramesOverALimitCloseOnlyTheirConnection) {
  TestServer server(path(), handler_);
  for (const BadFrame& frame : badFrames()) {
    SCOPED_TRACE(frame.name);
    const std::string bytes = frame.bytes();
    int fd = rawConnect(path().c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::thread writer([&] { writeAllRaw(fd, bytes.data(), bytes.size()); });
    // The socket stays open for writing: only the server's own verdict can end the connection.
    EXPECT_EQ(drainUntilClosed(fd), ReadOutcome::closed);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
  }
  EXPECT_EQ(handler_->asyncCalls, 0);

  TestClient client(path());
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);
}

// Valid calls of several shapes (binary, list, nested records, two-way) to cut and damage.
std::vector<std::string> seedMessages() {
  using apache::thrift::protocol::T_CALL;
  std::vector<std::string> seeds;
  seeds.push_back(fileDataAsyncCall(3, pattern(100, 3), 4096));
  seeds.push_back(serializeCall("reportFileLevelEventsCompleted", [](TProtocol& p) {
    std::vector<int64_t> fles{1, 2, 3, 5, 8, 13, 21, 34};
    kiv::SyncToTarnel_reportFileLevelEventsCompleted_pargs args;
    args.fles = &fles;
    args.write(&p);
  }));
  seeds.push_back(serializeCall("engineReady", [](TProtocol& p) {
    kiv::AppInfo info;
    info.__set_userName("someone");
    kiv::SyncToTarnel_engineReady_pargs args;
    args.appInfo = &info;
    args.write(&p);
  }));
  seeds.push_back(serializeCall(
      "createItem",
      [](TProtocol& p) {
        kiv::NodeMetadata node;
        node.name = "report.pdf";
        node.vpath = "/Docs/report.pdf";
        node.inodeId = 77;
        node.parentId = 2;
        node.__set_ancestorIds({12, 2});
        const int64_t parent = 2;
        kiv::SyncToTarnel_createItem_pargs args;
        args.nodeMetadata = &node;
        args.parentInodeId = &parent;
        args.write(&p);
      },
      T_CALL));
  seeds.push_back(serializeCall(
      "getDirectHiddenStates",
      [](TProtocol& p) {
        std::vector<int64_t> ids{4, 5, 6};
        kiv::SyncToTarnel_getDirectHiddenStates_pargs args;
        args.itemInodeIds = &ids;
        args.write(&p);
      },
      T_CALL));
  return seeds;
}

std::string damagedFrame(std::mt19937& gen, const std::vector<std::string>& seeds) {
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen() % n); };
  std::string frame = seeds[below(seeds.size())];
  switch (gen() % 5) {
    case 0:  // noise
      return pattern(1 + below(2048), static_cast<unsigned>(gen()));
    case 1:  // cut short
      return frame.substr(0, below(frame.size()));
    case 2:  // bytes overwritten
      for (std::size_t n = 1 + below(8); n > 0; --n) {
        frame[below(frame.size())] = static_cast<char>(gen());
      }
      return frame;
    case 3: {  // a length, count or header word replaced by an extreme or random number
      const std::uint32_t words[] = {0x7fffffffu, 0x80000000u, 0xffffffffu,
                                     0x01000001u, 0x00100001u, static_cast<std::uint32_t>(gen())};
      const std::uint32_t word = htonl(words[below(std::size(words))]);
      std::memcpy(frame.data() + below(frame.size() - 3), &word, 4);
      return frame;
    }
    default:  // a valid call followed by noise
      return frame + pattern(1 + below(64), static_cast<unsigned>(gen()));
  }
}

// Whatever bytes arrive, the server ends that connection and goes on: no crash, no hang, no
// connection that waits for bytes that will never come.
TEST_F(IpcTransportTest, RandomAndTruncatedFramesNeverTakeTheServerDown) {
  TestServer server(path(), handler_);
  const std::vector<std::string> seeds = seedMessages();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  for (int i = 0; i < 400; ++i) {
    const std::string frame = damagedFrame(gen, seeds);
    int fd = rawConnect(path().c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    writeAllRaw(fd, frame.data(), frame.size());
    ::shutdown(fd, SHUT_WR);
    ASSERT_EQ(drainUntilClosed(fd), ReadOutcome::closed) << "frame " << i << " kept its connection open";
    ::close(fd);
  }

  TestClient client(path());
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_EQ(handler_->onlineStatusCalls, 1);
}

}  // namespace
}  // namespace kiv::ipc
