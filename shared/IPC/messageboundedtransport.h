// The buffered transport of every Thrift channel of ours: counts the bytes of each incoming message
// and closes the connection when one grows past kMaxMessageBytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

namespace kiv::ipc {

class PlainSocket;

// A TBufferedTransport whose reads are charged to the message being read; readEnd(), which the
// generated processors and clients call after every message, starts the next one. Thrift's own
// per-transport budget (remainingMessageSize_) is only ever reset by transports that frame messages,
// so on a long-lived buffered connection it runs out after the configured size in total and drops a
// healthy connection; this transport resets it per message as well. Reads larger than the buffer go
// straight to the socket instead of through the buffer.
// The limit is exact: a read that would take the message past it is refused before it returns, as
// with a count per read. Small reads are not counted one by one, though: they are served from the
// part of the buffer the message may still use (up to the limit), and the count is brought up to
// date from the read position whenever the buffer is refilled, a read goes past that part, or the
// message ends. Bytes already buffered when a message ends belong to the next one.
// Over a PlainSocket, refills of the read buffer and flushes call recv() and send() themselves.
// Writes reach the connection whole, by flush(), or not at all: open() and close() drop what is
// buffered (the part of a message whose write failed), so that nothing of it goes out on a later
// connection, and close() never fails for want of a flush. A write too large for the buffer (a
// chunk of file data) goes out over a socket together with what is buffered before it (the
// message's header), in one system call: the peer then reads the message as one stream instead of
// waking for the few bytes of its header.
class MessageBoundedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  MessageBoundedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          std::uint32_t bufferBytes, std::shared_ptr<apache::thrift::TConfiguration> config);

  void open() override;
  void close() override;
  // Writes what is buffered in one call, as the base class does, unless this thread holds a
  // FlushesTogether and the buffer has room.
  void flush() override;
  // Any thread: makes a read or write that is blocked on the connection, and every later one, fail
  // at once (the socket is shut down); the descriptor stays allocated until close(). The caller
  // keeps it from overlapping open() and close(). Does nothing unless the transport below is an
  // open TSocket.
  void interrupt();

  bool peek() override;
  std::uint32_t read_virt(std::uint8_t* buf, std::uint32_t len) override;
  std::uint32_t readAll_virt(std::uint8_t* buf, std::uint32_t len) override;
  const std::uint8_t* borrow_virt(std::uint8_t* buf, std::uint32_t* len) override;
  void consume_virt(std::uint32_t len) override;
  // Ends the message being read and returns its size in bytes.
  std::uint32_t readEnd() override;
  void writeSlow(const std::uint8_t* buf, std::uint32_t len) override;

  // The protocol's road past the virtual calls, for the few bytes of a header or a number: what
  // read_virt, borrow and consume would do first, inline. False or nullptr, taking nothing, when the
  // bytes are not all in the buffer within the message's limit; the caller then reads as usual.
  bool readBuffered(std::uint8_t* buf, std::uint32_t len) { return readFast(buf, len); }
  // Returns at once when bytes wait in the read buffer, else reads once from the connection into
  // it: a reader calls it at the start of a message so that its header comes through
  // readBuffered(). The end of the stream is TTransportException(END_OF_FILE).
  void awaitBytes() {
    if (rBase_ == rBound_) {
      fillEmptyBuffer();
    }
  }
  // The next `len` bytes of the message, consumed, in place in the buffer until the next read.
  const std::uint8_t* takeBuffered(std::uint32_t len) {
    if (static_cast<std::ptrdiff_t>(len) > fastBound_ - rBase_) {
      return nullptr;
    }
    const std::uint8_t* bytes = rBase_;
    rBase_ += len;
    return bytes;
  }
  // Appends to the write buffer when there is room, as write() would; false, writing nothing, when
  // the buffer must be flushed first.
  bool writeBuffered(const std::uint8_t* buf, std::uint32_t len) {
    if (static_cast<std::ptrdiff_t>(len) > wBound_ - wBase_) {
      return false;
    }
    std::memcpy(wBase_, buf, len);
    wBase_ += len;
    return true;
  }

  // Orders what the connection's threads did through this transport, up to their last close(),
  // before what the caller does next (freeing it, say): the release of a connection's objects by
  // a library the thread checker cannot see into is not ordered for it otherwise.
  void afterLastClose() const;

  // Bytes of the message being read that have been read.
  std::uint64_t messageBytes() const { return counted_ + static_cast<std::uint64_t>(rBase_ - mark_); }
  // Bytes that have arrived and wait in the read buffer.
  std::uint32_t bufferedBytes() const { return static_cast<std::uint32_t>(rBound_ - rBase_); }

 private:
  std::atomic<std::uint32_t> closes_{0};  // close() calls ended
  // Brings the count up to date, before the base class moves the read position.
  void settle();
  // Starts counting from the read position again and bounds the fast reads by the limit.
  void resume();
  void requireRoomFor(std::uint64_t len);
  // Forgets buffered bytes in both directions and the count of the message being read.
  void discardBuffers();
  // Copies `len` bytes straight from the buffer when they end within fastBound_.
  bool readFast(std::uint8_t* buf, std::uint32_t len) {
    if (static_cast<std::ptrdiff_t>(len) > fastBound_ - rBase_) {
      return false;
    }
    std::memcpy(buf, rBase_, len);
    rBase_ += len;
    return true;
  }
  // Reads once from the connection into the read buffer, whose bytes have all been taken, and
  // returns how many came: 0 at the end of the stream.
  std::uint32_t readConnection();
  // readConnection(), with the end of the stream as TTransportException(END_OF_FILE).
  void refill();
  void fillEmptyBuffer();
  // Writes the buffered bytes and then `len` bytes of `buf` to the socket, in as few system calls
  // as the socket takes them in.
  void writeWithBuffered(int fd, const std::uint8_t* buf, std::uint32_t len);
  std::uint32_t readSlowly(std::uint8_t* buf, std::uint32_t len);
  std::uint32_t readAllSlowly(std::uint8_t* buf, std::uint32_t len);
  void consumeSlowly(std::uint32_t len);

  // The socket below, when it lets the transport call recv() and send() on it directly.
  PlainSocket* plain_ = nullptr;
  // Bytes of the message read up to mark_.
  std::uint64_t counted_ = 0;
  // The read position counted_ was brought up to date at.
  std::uint8_t* mark_ = nullptr;
  // Reads that end at or before this point stay inside the buffer and inside the limit.
  std::uint8_t* fastBound_ = nullptr;
};

// While one lives on a thread, flush() of a MessageBoundedTransport on that thread leaves the
// written messages in the buffer (a full buffer is still written out when more is written): a
// sender that writes several small messages in a row has them go out in one write, with the first
// flush after the last FlushesTogether of the thread ends. Whoever holds one makes such a flush.
class FlushesTogether {
 public:
  FlushesTogether();
  ~FlushesTogether();
  FlushesTogether(const FlushesTogether&) = delete;
  FlushesTogether& operator=(const FlushesTogether&) = delete;

  // Whether one lives on the calling thread.
  static bool held();
};

// Wraps every accepted connection in a MessageBoundedTransport; one factory serves input and output.
class MessageBoundedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  MessageBoundedTransportFactory(std::uint32_t bufferBytes,
                                 std::shared_ptr<apache::thrift::TConfiguration> config);

  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::uint32_t bufferBytes_;
  std::shared_ptr<apache::thrift::TConfiguration> config_;
};

}  // namespace kiv::ipc
