#include "shared/IPC/trustedsocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/foundation/socket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

// A listener whose queue is full refuses a non-blocking connect with EAGAIN and never completes it
// later, so connecting again is the only way to take a place that frees up. Short waits first: a
// queue drains as fast as its server accepts.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(1);
constexpr auto kLongestRetryWait = std::chrono::milliseconds(50);

[[noreturn]] void failConnect(const std::string& path, const std::string& step, int error) {
  throw TTransportException(TTransportException::NOT_OPEN,
                            "cannot connect to " + path + ": " + step + ": " + std::strerror(error));
}

void setBlocking(int fd, bool blocking, const std::string& path) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
    failConnect(path, "fcntl", errno);
  }
}

// A connect that a full queue refused leaves a socket that polls writable with no error and has no
// peer (its credentials read as uid -1); only a socket with a peer has credentials to check.
void requireConnected(int fd, const std::string& path) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    failConnect(path, "SO_ERROR", errno);
  }
  if (error != 0) {
    failConnect(path, "connect", error);
  }
  sockaddr_un peer{};
  socklen_t peerLength = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    failConnect(path, "getpeername", errno);
  }
}

}  // namespace

TrustedSocket::TrustedSocket(const std::string& path, std::shared_ptr<TConfiguration> config)
    : TSocket(kp::checkedSocketPath(path), std::move(config)), socketPath_(path) {}

void TrustedSocket::open() {
  if (isOpen()) {
    return;
  }
  try {
    connectSocket();
  } catch (...) {
    // A socket that did not connect is closed, so that isOpen() says so and a later open() tries
    // again.
    TSocket::close();
    throw;
  }
  try {
    kp::requireSameUid(getSocketFD());
  } catch (const kp::PeerRefusedError& e) {
    TSocket::close();
    KIV_LOG_WARNING << "Refused the server at " << socketPath_ << ": " << e.what();
    throw TTransportException(TTransportException::NOT_OPEN,
                              "refused the server at " + socketPath_ + ": " + e.what());
  }
}

void TrustedSocket::connectSocket() {
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ == THRIFT_INVALID_SOCKET) {
    failConnect(socketPath_, "socket", errno);
  }
  // The options TSocket::open() gives a new socket.
  if (sendTimeout_ > 0) {
    setSendTimeout(sendTimeout_);
  }
  if (recvTimeout_ > 0) {
    setRecvTimeout(recvTimeout_);
  }
  if (keepAlive_) {
    setKeepAlive(keepAlive_);
  }
  setLinger(lingerOn_, lingerVal_);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);

  if (connTimeout_ <= 0) {
    // No time-out: a blocking connect waits for room in a full queue itself.
    while (::connect(socket_, target, sizeof(address)) != 0) {
      if (errno != EINTR) {
        failConnect(socketPath_, "connect", errno);
      }
    }
  } else {
    setBlocking(socket_, false, socketPath_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connTimeout_);
    auto wait = kFirstRetryWait;
    while (::connect(socket_, target, sizeof(address)) != 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error != EAGAIN) {
        failConnect(socketPath_, "connect", error);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw TTransportException(TTransportException::NOT_OPEN,
                                  "connecting to " + socketPath_ + " timed out after " +
                                      std::to_string(connTimeout_) +
                                      " ms: the server's listen queue stayed full");
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, deadline - now));
      wait = std::min(wait * 2, kLongestRetryWait);
    }
    setBlocking(socket_, true, socketPath_);
  }
  requireConnected(socket_, socketPath_);
}

}  // namespace kiv::ipc
