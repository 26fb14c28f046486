#include "shared/IPC/messageboundedtransport.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <thrift/transport/TSocket.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/IPC/trustedsocket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Sets the fast bound again however the slow path ends, so that the count never refers to a read
// position the base class has since moved.
template <typename Resume>
class ResumeOnExit {
 public:
  explicit ResumeOnExit(Resume resume) : resume_(resume) {}
  ~ResumeOnExit() { resume_(); }
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;

 private:
  Resume resume_;
};

}  // namespace

namespace {

thread_local int flushesTogether = 0;

}  // namespace

FlushesTogether::FlushesTogether() {
  ++flushesTogether;
}

FlushesTogether::~FlushesTogether() {
  --flushesTogether;
}

bool FlushesTogether::held() {
  return flushesTogether > 0;
}

MessageBoundedTransport::MessageBoundedTransport(std::shared_ptr<TTransport> transport,
                                                 std::uint32_t bufferBytes,
                                                 std::shared_ptr<TConfiguration> config)
    : TBufferedTransport(std::move(transport), bufferBytes, std::move(config)),
      plain_(dynamic_cast<PlainSocket*>(transport_.get())) {
  resume();
}

void MessageBoundedTransport::writeSlow(const std::uint8_t* buf, std::uint32_t len) {
  const auto have = static_cast<std::uint32_t>(wBase_ - wBuf_.get());
  // The base class writes the buffer and then `buf` in two calls in this case (it copies smaller
  // writes through the buffer, and writes `buf` alone into an empty one).
  const int fd = plain_ != nullptr ? plain_->plainWriteDescriptor() : -1;
  if (fd < 0 || have == 0 || static_cast<std::uint64_t>(have) + len < 2ULL * wBufSize_) {
    TBufferedTransport::writeSlow(buf, len);
    return;
  }
  writeWithBuffered(fd, buf, len);
}

void MessageBoundedTransport::writeWithBuffered(int fd, const std::uint8_t* buf, std::uint32_t len) {
  iovec parts[2] = {{wBuf_.get(), static_cast<std::size_t>(wBase_ - wBuf_.get())},
                    {const_cast<std::uint8_t*>(buf), len}};
  int first = 0;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(2 - first);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // As TSocket reports its send time-out.
        throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
      }
      // The socket's own write reports the failure as it would have (a closed socket, a peer gone).
      break;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  for (; first < 2; ++first) {
    if (parts[first].iov_len > 0) {
      transport_->write(static_cast<const std::uint8_t*>(parts[first].iov_base),
                        static_cast<std::uint32_t>(parts[first].iov_len));
    }
  }
  wBase_ = wBuf_.get();
}

void MessageBoundedTransport::discardBuffers() {
  wBase_ = wBuf_.get();
  setReadBuffer(rBuf_.get(), 0);
  counted_ = 0;
  resetConsumedMessageSize();
  resume();
}

void MessageBoundedTransport::open() {
  discardBuffers();
  transport_->open();
}

void MessageBoundedTransport::close() {
  discardBuffers();
  transport_->close();
  closes_.fetch_add(1, std::memory_order_release);
}

void MessageBoundedTransport::afterLastClose() const {
  static_cast<void>(closes_.load(std::memory_order_acquire));
  if (plain_ != nullptr) {
    plain_->afterLastClose();
  }
}

void MessageBoundedTransport::interrupt() {
  auto* socket = dynamic_cast<apache::thrift::transport::TSocket*>(transport_.get());
  if (socket != nullptr && socket->isOpen()) {
    ::shutdown(socket->getSocketFD(), SHUT_RDWR);
  }
}

void MessageBoundedTransport::settle() {
  counted_ += static_cast<std::uint64_t>(rBase_ - mark_);
  mark_ = rBase_;
}

void MessageBoundedTransport::resume() {
  mark_ = rBase_;
  const auto limit = static_cast<std::uint64_t>(getMaxMessageSize());
  const std::uint64_t room = counted_ < limit ? limit - counted_ : 0;
  fastBound_ = rBase_ + std::min<std::uint64_t>(static_cast<std::uint64_t>(rBound_ - rBase_), room);
}

void MessageBoundedTransport::requireRoomFor(std::uint64_t len) {
  const auto limit = static_cast<std::uint64_t>(getMaxMessageSize());
  if (counted_ + len > limit) {
    KIV_LOG_WARNING << "Closing an IPC connection: a message grew past " << limit << " bytes";
    throw TTransportException(TTransportException::CORRUPTED_DATA,
                              "message larger than " + std::to_string(limit) + " bytes");
  }
}

bool MessageBoundedTransport::peek() {
  if (rBase_ < rBound_) {
    return true;
  }
  settle();
  const ResumeOnExit guard([this] { resume(); });
  return readConnection() > 0;
}

std::uint32_t MessageBoundedTransport::read_virt(std::uint8_t* buf, std::uint32_t len) {
  return readFast(buf, len) ? len : readSlowly(buf, len);
}

std::uint32_t MessageBoundedTransport::readSlowly(std::uint8_t* buf, std::uint32_t len) {
  settle();
  const ResumeOnExit guard([this] { resume(); });
  const std::uint32_t got = TBufferedTransport::read(buf, len);
  requireRoomFor(got);
  counted_ += got;
  return got;
}

std::uint32_t MessageBoundedTransport::readAll_virt(std::uint8_t* buf, std::uint32_t len) {
  return readFast(buf, len) ? len : readAllSlowly(buf, len);
}

std::uint32_t MessageBoundedTransport::readAllSlowly(std::uint8_t* buf, std::uint32_t len) {
  settle();
  const ResumeOnExit guard([this] { resume(); });
  requireRoomFor(len);
  const auto have = static_cast<std::uint32_t>(rBound_ - rBase_);
  if (len > have && len - have >= rBufSize_) {
    // Copying a large field through the buffer would cost a copy and a system call per buffer-full.
    if (have > 0) {
      std::memcpy(buf, rBase_, have);
    }
    setReadBuffer(rBuf_.get(), 0);
    transport_->readAll(buf + have, len - have);
  } else {
    // What is buffered, then one read of the connection into the emptied buffer at a time, as the
    // base class reads but without its generic loop of virtual calls.
    std::uint32_t done = 0;
    for (std::uint32_t buffered = have;;) {
      const std::uint32_t give = std::min(len - done, buffered);
      if (give > 0) {
        std::memcpy(buf + done, rBase_, give);
        rBase_ += give;
        done += give;
      }
      if (done == len) {
        break;
      }
      refill();
      buffered = static_cast<std::uint32_t>(rBound_ - rBase_);
    }
  }
  counted_ += len;
  return len;
}

void MessageBoundedTransport::fillEmptyBuffer() {
  settle();
  const ResumeOnExit guard([this] { resume(); });
  refill();
}

void MessageBoundedTransport::flush() {
  if (FlushesTogether::held() && wBase_ < wBound_) {
    return;
  }
  // Unlike the base class, no reset of the read budget here: readEnd() resets it per message, and
  // a concurrent client flushes on one thread while another reads the same transport.
  const auto have = static_cast<std::uint32_t>(wBase_ - wBuf_.get());
  if (have == 0) {
    transport_->flush();
    return;
  }
  // Emptied first, as by the base class: a write that fails leaves nothing of the message behind.
  wBase_ = wBuf_.get();
  std::uint32_t sent = 0;
  if (const int fd = plain_ != nullptr ? plain_->plainWriteDescriptor() : -1; fd >= 0) {
    const ssize_t n = ::send(fd, wBuf_.get(), have, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(have)) {
      return;  // a socket has nothing more to flush
    }
    sent = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }
  transport_->write(wBuf_.get() + sent, have - sent);
  transport_->flush();
}

std::uint32_t MessageBoundedTransport::readConnection() {
  std::uint32_t got = 0;
  if (const int fd = plain_ != nullptr ? plain_->plainReadDescriptor() : -1; fd >= 0) {
    const ssize_t n = ::recv(fd, rBuf_.get(), rBufSize_, 0);
    got = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    if (got > 0) {
      plain_->plainReceived();
    }
  }
  if (got == 0) {
    got = transport_->read(rBuf_.get(), rBufSize_);
  }
  setReadBuffer(rBuf_.get(), got);
  return got;
}

void MessageBoundedTransport::refill() {
  if (readConnection() == 0) {
    throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
  }
}

const std::uint8_t* MessageBoundedTransport::borrow_virt(std::uint8_t* buf, std::uint32_t* len) {
  if (static_cast<std::ptrdiff_t>(*len) <= fastBound_ - rBase_) {
    *len = static_cast<std::uint32_t>(fastBound_ - rBase_);
    return rBase_;
  }
  settle();
  const ResumeOnExit guard([this] { resume(); });
  return TBufferedTransport::borrow(buf, len);
}

void MessageBoundedTransport::consume_virt(std::uint32_t len) {
  if (static_cast<std::ptrdiff_t>(len) <= fastBound_ - rBase_) {
    rBase_ += len;
    return;
  }
  consumeSlowly(len);
}

void MessageBoundedTransport::consumeSlowly(std::uint32_t len) {
  settle();
  const ResumeOnExit guard([this] { resume(); });
  requireRoomFor(len);
  TBufferedTransport::consume(len);
  counted_ += len;
}

std::uint32_t MessageBoundedTransport::readEnd() {
  settle();
  const auto bytes = static_cast<std::uint32_t>(counted_);
  counted_ = 0;
  resetConsumedMessageSize();
  resume();
  return bytes;
}

MessageBoundedTransportFactory::MessageBoundedTransportFactory(std::uint32_t bufferBytes,
                                                               std::shared_ptr<TConfiguration> config)
    : bufferBytes_(bufferBytes), config_(std::move(config)) {}

std::shared_ptr<TTransport> MessageBoundedTransportFactory::getTransport(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<MessageBoundedTransport>(std::move(transport), bufferBytes_, config_);
}

}  // namespace kiv::ipc
