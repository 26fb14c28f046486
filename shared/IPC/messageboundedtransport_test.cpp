// The message limit must hold exactly however a message is read, and bytes that arrived with one
// message must reach the next one intact.
#include "shared/IPC/messageboundedtransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

namespace kiv::ipc {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

constexpr std::int32_t kLimit = 100;

std::shared_ptr<MessageBoundedTransport> over(const std::string& bytes, std::uint32_t bufferBytes) {
  auto source =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                      static_cast<std::uint32_t>(bytes.size()), TMemoryBuffer::COPY);
  return std::make_shared<MessageBoundedTransport>(source, bufferBytes,
                                                   std::make_shared<TConfiguration>(kLimit, kLimit));
}

// Reads `count` bytes through the virtual interface, as a protocol does.
using ReadStyle = std::function<std::string(TTransport&, std::uint32_t count)>;

std::string inPieces(TTransport& t, std::uint32_t count, std::uint32_t piece) {
  std::string got;
  while (got.size() < count) {
    std::string bytes(std::min<std::size_t>(piece, count - got.size()), '\0');
    t.readAll(reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    got += bytes;
  }
  return got;
}

std::string borrowing(TTransport& t, std::uint32_t count) {
  std::string got;
  while (got.size() < count) {
    std::uint32_t len = 1;
    const std::uint8_t* at = t.borrow(nullptr, &len);
    if (at == nullptr) {
      std::uint8_t byte = 0;
      t.readAll(&byte, 1);
      got += static_cast<char>(byte);
      continue;
    }
    len = std::min<std::uint32_t>(len, count - static_cast<std::uint32_t>(got.size()));
    got.append(reinterpret_cast<const char*>(at), len);
    t.consume(len);
  }
  return got;
}

// Asks for up to 10 bytes at a time and takes what comes.
std::string partialReads(TTransport& t, std::uint32_t count) {
  std::string got;
  while (got.size() < count) {
    std::string bytes(std::min<std::size_t>(10, count - got.size()), '\0');
    const std::uint32_t n =
        t.read(reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    if (n == 0) {
      throw TTransportException(TTransportException::END_OF_FILE, "no more bytes");
    }
    got.append(bytes, 0, n);
  }
  return got;
}

struct Style {
  const char* name;
  ReadStyle read;
};

std::vector<Style> styles() {
  return {
      {"bytes one by one", [](TTransport& t, std::uint32_t n) { return inPieces(t, n, 1); }},
      {"pieces of 7 bytes", [](TTransport& t, std::uint32_t n) { return inPieces(t, n, 7); }},
      {"one read of all", [](TTransport& t, std::uint32_t n) { return inPieces(t, n, n); }},
      {"borrow and consume", borrowing},
      {"partial reads", partialReads},
  };
}

std::string pattern(std::size_t size, char first) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(first + static_cast<char>(i % 23));
  }
  return bytes;
}

// Two messages of exactly the limit, sent back to back: the buffer holds the start of the second
// while the first ends, and neither is refused or loses a byte. A buffer of 16 bytes makes the
// larger reads go straight to the source.
TEST(MessageBoundedTransportTest, MessagesOfExactlyTheLimitAreReadWhole) {
  const std::string first = pattern(kLimit, 'a');
  const std::string second = pattern(kLimit, 'A');
  for (const std::uint32_t bufferBytes : {16u, 64u * 1024u}) {
    for (const Style& style : styles()) {
      SCOPED_TRACE(std::string(style.name) + ", buffer of " + std::to_string(bufferBytes));
      auto transport = over(first + second, bufferBytes);
      EXPECT_EQ(style.read(*transport, kLimit), first);
      EXPECT_EQ(transport->messageBytes(), static_cast<std::uint64_t>(kLimit));
      EXPECT_TRUE(transport->peek()) << "the next message's bytes are held";
      EXPECT_EQ(transport->readEnd(), static_cast<std::uint32_t>(kLimit));
      EXPECT_EQ(transport->messageBytes(), 0u);
      EXPECT_EQ(style.read(*transport, kLimit), second);
      EXPECT_EQ(transport->readEnd(), static_cast<std::uint32_t>(kLimit));
      EXPECT_FALSE(transport->peek());
    }
  }
}

// One byte over the limit is refused by the read that would take it, with nothing more charged.
TEST(MessageBoundedTransportTest, OneByteOverTheLimitIsRefused) {
  const std::string message = pattern(kLimit + 1, 'a');
  for (const std::uint32_t bufferBytes : {16u, 64u * 1024u}) {
    for (const Style& style : styles()) {
      SCOPED_TRACE(std::string(style.name) + ", buffer of " + std::to_string(bufferBytes));
      auto transport = over(message + pattern(10, 'A'), bufferBytes);
      try {
        style.read(*transport, kLimit + 1);
        ADD_FAILURE() << "read a message over the limit";
      } catch (const TTransportException& e) {
        EXPECT_EQ(e.getType(), TTransportException::CORRUPTED_DATA) << e.what();
      }
      EXPECT_LE(transport->messageBytes(), static_cast<std::uint64_t>(kLimit));
    }
  }
}

// A connection that keeps what each open() of it received, and whose writes fail while told to.
class RecordingConnection : public TTransport {
 public:
  bool failWrites = false;
  std::vector<std::string> received;  // one entry per open()

  bool isOpen() const override { return open_; }
  void open() override {
    received.emplace_back();
    open_ = true;
  }
  void close() override { open_ = false; }
  void write_virt(const std::uint8_t* buf, std::uint32_t len) override {
    if (!open_ || failWrites) {
      throw TTransportException(TTransportException::NOT_OPEN, "write() send(): Broken pipe");
    }
    received.back().append(reinterpret_cast<const char*>(buf), len);
  }

 private:
  bool open_ = false;
};

// A message whose write failed part-way leaves bytes in the buffer; none of them may go out when
// the connection closes or on the next one, which carries only what is written to it.
TEST(MessageBoundedTransportTest, AFailedWriteLeavesNothingForTheNextConnection) {
  for (const std::uint32_t tail : {10u, 200u}) {
    SCOPED_TRACE("a write of " + std::to_string(tail) + " bytes after the buffered start");
    auto connection = std::make_shared<RecordingConnection>();
    MessageBoundedTransport transport(connection, 64, std::make_shared<TConfiguration>(kLimit, kLimit));
    transport.open();
    const std::string start = pattern(10, 'a');
    transport.write(reinterpret_cast<const std::uint8_t*>(start.data()), 10);
    connection->failWrites = true;
    const std::string rest = pattern(tail, 'A');
    if (tail > 64) {
      EXPECT_THROW(transport.write(reinterpret_cast<const std::uint8_t*>(rest.data()), tail),
                   TTransportException);
    } else {
      transport.write(reinterpret_cast<const std::uint8_t*>(rest.data()), tail);
      EXPECT_THROW(transport.flush(), TTransportException);
    }
    EXPECT_NO_THROW(transport.close()) << "nothing is left to flush";
    EXPECT_FALSE(transport.isOpen());

    connection->failWrites = false;
    transport.open();
    const std::string next = pattern(20, '0');
    transport.write(reinterpret_cast<const std::uint8_t*>(next.data()), 20);
    transport.flush();
    ASSERT_EQ(connection->received.size(), 2u);
    EXPECT_EQ(connection->received[0], "");
    EXPECT_EQ(connection->received[1], next);
  }
}

// One end of a connected socket pair behind a transport with a small buffer; the other end read
// here.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket = std::make_shared<TSocket>(fds[0]);
    peer = fds[1];
    transport = std::make_shared<MessageBoundedTransport>(socket, 64, std::make_shared<TConfiguration>());
  }
  ~SocketPair() {
    if (peer >= 0) {
      ::close(peer);
    }
    socket->close();
  }
  void write(const std::string& bytes) {
    transport->write(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()));
  }
  // What has arrived at the other end, without waiting for more.
  std::string arrived() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::shared_ptr<TSocket> socket;
  int peer = -1;
  std::shared_ptr<MessageBoundedTransport> transport;
};

// A write larger than the buffer goes out together with the bytes buffered before it, in parts as
// the socket takes them, and what is written after it follows in order.
TEST(MessageBoundedTransportTest, ALargeWriteFollowsTheBufferedBytesIntactOverASocket) {
  SocketPair pair;
  const std::string head = pattern(10, 'h');
  const std::string large = pattern(3 << 20, 'L');  // larger than the socket's buffer
  const std::string end = pattern(5, 'e');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < head.size() + large.size() + end.size()) {
      const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  pair.write(head);
  pair.write(large);
  pair.write(end);
  pair.transport->flush();
  reader.join();
  ASSERT_EQ(received.size(), head.size() + large.size() + end.size());
  EXPECT_TRUE(received == head + large + end);
}

TEST(MessageBoundedTransportTest, ALargeWriteToAClosedPeerFailsAsTheSocketReportsIt) {
  SocketPair pair;
  ::close(pair.peer);
  pair.peer = -1;
  pair.write(pattern(10, 'h'));
  EXPECT_THROW(pair.write(pattern(1000, 'L')), TTransportException);
}

// Flushes made while a FlushesTogether lives keep the messages buffered; the first flush after it
// writes them all, in order.
TEST(MessageBoundedTransportTest, FlushesHeldTogetherGoOutWithTheNextFlush) {
  SocketPair pair;
  {
    const FlushesTogether together;
    EXPECT_TRUE(FlushesTogether::held());
    pair.write("first");
    pair.transport->flush();
    pair.write("second");
    pair.transport->flush();
    EXPECT_EQ(pair.arrived(), "");
  }
  EXPECT_FALSE(FlushesTogether::held());
  pair.write("third");
  pair.transport->flush();
  EXPECT_EQ(pair.arrived(), "firstsecondthird");
  // Another thread's flushes are its own.
  const FlushesTogether together;
  pair.write("fourth");
  std::thread([&] { pair.transport->flush(); }).join();
  EXPECT_EQ(pair.arrived(), "fourth");
}

}  // namespace
}  // namespace kiv::ipc
