#include "shared/IPC/trustedserversocket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <thrift/transport/TSocket.h>

#include "platform/foundation/socket.h"
#include "shared/IPC/trustedsocket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

std::string describe(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    return "a regular file";
  }
  if (S_ISLNK(st.st_mode)) {
    return "a symbolic link";
  }
  if (S_ISDIR(st.st_mode)) {
    return "a folder";
  }
  if (S_ISSOCK(st.st_mode)) {
    return "a socket";
  }
  return "a special file";
}

// Closes a descriptor when the scope ends, whichever way it ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

enum class Probe { live, stale, gone };

int connectProbe(int probe, const std::string& target) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  int result = 0;
  do {
    result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Whether a server still listens on the socket file open as `file` (an O_PATH descriptor). Only a
// socket that refuses a connection is stale: a server that accepts, or whose listen queue is full,
// is live. The probe connects through /proc/self/fd so that a symbolic link put in the file's place
// after it was checked is never followed; where /proc is missing it connects to the path itself.
Probe probeSocket(const std::string& path, int file) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot probe the socket " + path + ": socket: " + std::strerror(errno));
  }
  FdCloser closer(probe);
  int error = connectProbe(probe, "/proc/self/fd/" + std::to_string(file));
  if (error == ENOENT) {
    error = connectProbe(probe, path);
  }
  switch (error) {
    case 0:
      // The server accepts the probe later and reads end of file at once.
      ::shutdown(probe, SHUT_RDWR);
      return Probe::live;
    case EAGAIN:  // a listen queue that is full belongs to a server that is busy, not gone
      return Probe::live;
    case ECONNREFUSED:
      return Probe::stale;
    case ENOENT:
      return Probe::gone;
    default:
      throw TTransportException(
          TTransportException::NOT_OPEN,
          "cannot tell whether the socket " + path + " is in use: connect: " + std::strerror(error));
  }
}

// Clears the path for bind: only a socket of ours that no server listens on is ours to remove.
void removeStaleSocket(const std::string& path) {
  // O_NOFOLLOW with O_PATH opens a symbolic link itself, so the checks below see what is at the path.
  const int file = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) {
      return;
    }
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot inspect the socket path " + path + ": " + std::strerror(errno));
  }
  FdCloser closer(file);
  struct stat st {};
  if (::fstat(file, &st) != 0) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot inspect the socket path " + path + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "refusing to replace " + path + ": it is " + describe(st) + " owned by uid " +
                                  std::to_string(st.st_uid) + ", not a socket of uid " +
                                  std::to_string(::geteuid()));
  }
  switch (probeSocket(path, file)) {
    case Probe::live:
      throw TTransportException(TTransportException::NOT_OPEN,
                                "cannot listen on " + path + ": the socket is in use by a running server");
    case Probe::gone:
      return;
    case Probe::stale:
      break;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot remove the stale socket " + path + ": " + std::strerror(errno));
  }
  KIV_LOG_INFO << "Removed the stale socket " << path;
}

}  // namespace

// Every descriptor in the set is open: a connection leaves the set before its descriptor closes,
// under the same lock that interrupt() and displaceSilent() shut connections down under.
class TrustedServerSocket::Children {
 public:
  // `heard` is the connection's own flag, set once bytes came from its peer; it lives until
  // remove().
  void add(int fd, const std::atomic<bool>* heard) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    children_.push_back({fd, heard, false});
  }

  void remove(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(children_.begin(), children_.end(), [fd](const Child& c) { return c.fd == fd; });
    if (found != children_.end()) {
      children_.erase(found);
    }
  }

  // The open connections, less those shut down to make room (they end as soon as their reader
  // sees the end of the stream).
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(children_.begin(), children_.end(), [](const Child& c) { return !c.displaced; }));
  }

  // Shuts down the oldest connection but `newcomer` whose peer has sent nothing since it was made
  // (nothing read and nothing waiting to be read); false when every other one has spoken.
  bool displaceSilent(int newcomer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Child& child : children_) {
      if (child.fd == newcomer || child.displaced || child.heard->load(std::memory_order_relaxed)) {
        continue;
      }
      int waiting = 0;
      if (::ioctl(child.fd, FIONREAD, &waiting) == 0 && waiting == 0) {
        ::shutdown(child.fd, SHUT_RDWR);
        child.displaced = true;
        return true;
      }
    }
    return false;
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    for (const Child& child : children_) {
      ::shutdown(child.fd, SHUT_RDWR);
    }
  }

  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
  }

 private:
  struct Child {
    int fd;
    const std::atomic<bool>* heard;
    bool displaced;
  };

  std::mutex mutex_;
  bool interrupted_ = false;
  std::vector<Child> children_;  // in the order accepted
};

namespace {

// An accepted connection that its server socket can shut down until it is closed. It polls no
// interrupt listener.
class ChildSocket : public TSocket, public PlainSocket {
 public:
  ChildSocket(THRIFT_SOCKET fd, std::shared_ptr<TrustedServerSocket::Children> children)
      : TSocket(fd), children_(std::move(children)), registered_(fd) {
    children_->add(fd, &heard_);
  }
  // TSocket's destructor closes the descriptor without a virtual call.
  ~ChildSocket() override { release(); }
  ChildSocket(const ChildSocket&) = delete;
  ChildSocket& operator=(const ChildSocket&) = delete;

  void close() override {
    release();
    TSocket::close();
    closes_.fetch_add(1, std::memory_order_release);
  }
  void afterLastClose() const override { static_cast<void>(closes_.load(std::memory_order_acquire)); }

  uint32_t read(uint8_t* buf, uint32_t len) override {
    const uint32_t got = TSocket::read(buf, len);
    if (got > 0) {
      plainReceived();
    }
    return got;
  }

  int plainReadDescriptor() const override { return recvTimeout_ == 0 ? socket_ : THRIFT_INVALID_SOCKET; }
  int plainWriteDescriptor() const override { return sendTimeout_ == 0 ? socket_ : THRIFT_INVALID_SOCKET; }
  void plainReceived() override {
    if (!heard_.load(std::memory_order_relaxed)) {
      heard_.store(true, std::memory_order_relaxed);
    }
  }

 private:
  void release() {
    if (registered_ != THRIFT_INVALID_SOCKET) {
      children_->remove(registered_);
      registered_ = THRIFT_INVALID_SOCKET;
    }
  }

  std::shared_ptr<TrustedServerSocket::Children> children_;
  std::atomic<std::uint32_t> closes_{0};  // close() calls ended
  THRIFT_SOCKET registered_;
  std::atomic<bool> heard_{false};
};

}  // namespace

TrustedServerSocket::TrustedServerSocket(const std::string& path, ServerAdmission admission)
    : TServerSocket(kp::checkedSocketPath(path)),
      socketPath_(path),
      admission_(std::move(admission)),
      children_(std::make_shared<Children>()) {
  // A poll of the interrupt pipe before every read costs a system call per call on the channel;
  // interruptChildren() shuts the connections down instead.
  setInterruptableChildren(false);
  // Runs after bind and before listen: the socket is unreachable until it is owner-only.
  setListenCallback([this](THRIFT_SOCKET) {
    if (::chmod(socketPath_.c_str(), S_IRUSR | S_IWUSR) != 0) {
      throw TTransportException(TTransportException::NOT_OPEN, "cannot make the socket " + socketPath_ +
                                                                   " owner-only: " + std::strerror(errno));
    }
  });
}

void TrustedServerSocket::listen() {
  if (isOpen()) {
    return;  // a second listen() would remove our own live socket and bind a new one
  }
  removeStaleSocket(socketPath_);
  children_->resume();
  // bind() makes the socket file with the process's umask. With group and others masked out it
  // is owner-only from its first moment: a connect that looked the path up before the chmod of
  // the listen callback could otherwise still get through once the socket listens.
  const mode_t previousMask = ::umask(S_IRWXG | S_IRWXO);
  try {
    TServerSocket::listen();
  } catch (...) {
    ::umask(previousMask);
    close();
    throw;
  }
  ::umask(previousMask);
}

void TrustedServerSocket::interruptChildren() {
  children_->interrupt();
}

std::shared_ptr<TSocket> TrustedServerSocket::createSocket(THRIFT_SOCKET client) {
  return std::make_shared<ChildSocket>(client, children_);
}

void TrustedServerSocket::refuse(const std::string& reason) {
  if (admission_.warn) {
    admission_.warn(reason);
  } else {
    KIV_LOG_WARNING << reason;
  }
}

std::shared_ptr<TTransport> TrustedServerSocket::acceptImpl() {
  for (;;) {
    std::shared_ptr<TTransport> client = TServerSocket::acceptImpl();
    auto socket = std::dynamic_pointer_cast<TSocket>(client);
    try {
      if (!socket) {
        throw kp::PeerRefusedError("peer refused: the connection is not a socket", kp::PeerCredentials{});
      }
      kp::requireSameUid(socket->getSocketFD());
      // The new connection is counted already.
      const std::size_t open = children_->size();
      if (admission_.maxConnections == 0 || open <= admission_.maxConnections) {
        return client;
      }
      // As the engine's channel does: a connection that has sent nothing gives way to a new one,
      // so that silent connections never keep out a peer that speaks.
      if (children_->displaceSilent(socket->getSocketFD())) {
        refuse("Closed a connection to " + socketPath_ + " that had sent nothing since it was made: " +
               std::to_string(open - 1) + " connections are open, the most it serves at once");
        return client;
      }
      refuse("Refused a connection to " + socketPath_ + ": " + std::to_string(open - 1) +
             " connections are open, the most it serves at once");
    } catch (const kp::PeerRefusedError& e) {
      refuse("Dropped a connection to " + socketPath_ + ": " + e.what());
    }
    try {
      client->close();
    } catch (const TTransportException& e) {
      refuse("Closing a refused connection to " + socketPath_ + " failed: " + e.what());
    }
  }
}

}  // namespace kiv::ipc
