#include "platform/fileprovider/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/service.h"
#include "platform/fileprovider/store.h"
#include "platform/foundation/socket.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

// A client that connects must send its request within this time, and take its answer within it:
// one that never reads would otherwise hold a thread and the answer for good.
constexpr int kRequestTimeoutSeconds = 30;

// Requests served at once, each on a thread of its own. A connection made while that many run is
// closed unread: a peer that opens connections and sends nothing would otherwise have a thread
// made for every one.
constexpr int kMaxRequests = 256;

// Sends the whole frame within kRequestTimeoutSeconds; false when the client does not take it in
// that time or is gone.
bool sendAnswer(int fd, const std::string& frame) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestTimeoutSeconds);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd writable{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0) {
      return false;
    }
  }
  return true;
}

std::string describeErrno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The socket's folder must be ours and closed to everybody else: the socket file is reachable only
// through it. The fallback folder is made here when missing.
void checkPrivateFolder(const fs::path& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ServeError(describeErrno("cannot make " + folder.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    throw ServeError(describeErrno("cannot use " + folder.string()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw ServeError(folder.string() + " is not a folder of ours");
  }
  if ((st.st_mode & 077) != 0) {
    if (!create) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      throw ServeError(folder.string() + " is open to other users (mode " + mode + ")");
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
      throw ServeError(describeErrno("cannot close " + folder.string()));
    }
  }
}

// An exclusive lock held for the life of the process; another kivfpd holding it is refused.
int takeLock(const fs::path& path, const std::string& heldBy) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw ServeError(describeErrno("cannot open the lock " + path.string()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw ServeError("another kivfpd " + heldBy);
    }
    errno = error;
    throw ServeError(describeErrno("cannot lock " + path.string()));
  }
  return fd;
}

}  // namespace

Server::Server() : socketPath_(wire::socketPath()) {}

Server::~Server() {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
  if (socketLockFd_ >= 0) {
    ::close(socketLockFd_);
  }
  if (stateLockFd_ >= 0) {
    ::close(stateLockFd_);
  }
}

void Server::listen() {
  const std::string path = socketPath_.string();
  try {
    checkSocketPath(path);
  } catch (const std::exception& e) {
    throw ServeError(e.what());
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  checkPrivateFolder(socketPath_.parent_path(), !(runtime && *runtime));
  socketLockFd_ = takeLock(path + ".lock", "serves " + path);

  std::error_code ec;
  fs::create_directories(store::stateRoot(), ec);
  if (ec) {
    throw ServeError("cannot make " + store::stateRoot().string() + ": " + ec.message());
  }
  stateLockFd_ =
      takeLock(store::stateRoot() / "kivfpd.lock", "keeps the state in " + store::stateRoot().string());

  // With the lock ours, a socket of ours at the path is left by a daemon that ended; anything
  // else there is not ours to remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      throw ServeError("something that is not a socket of ours lies at " + path);
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    const bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) {
      ::close(probe);
    }
    if (live) {
      throw ServeError("another kivfpd serves " + path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw ServeError(describeErrno("cannot remove the stale socket " + path));
    }
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    throw ServeError(describeErrno("cannot make a socket"));
  }
  const sockaddr_un address = unixAddress(path);
  // No other thread runs yet, so narrowing the umask affects only this bind.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) {
    errno = bindError;
    throw ServeError(describeErrno("cannot bind " + path));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, SOMAXCONN) != 0) {
    throw ServeError(describeErrno("cannot listen at " + path));
  }
  try {
    service_ = std::make_unique<Service>();
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw ServeError(std::string("cannot load the state: ") + e.what());
  }
}

void Server::serve(int stopFd) {
  bool full = false;  // told once each time the requests reach the bound
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "kivfpd: poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::fprintf(stderr, "kivfpd: cannot accept: %s\n", std::strerror(errno));
        // Out of descriptors: give running requests a moment to end instead of spinning.
        ::poll(nullptr, 0, 50);
      }
      continue;
    }
    if (running_.load() >= kMaxRequests) {
      if (!full) {
        std::fprintf(stderr, "kivfpd: %d requests run, the most it serves at once: closing new connections\n",
                     kMaxRequests);
        full = true;
      }
      ::close(fd);
      continue;
    }
    full = false;
    running_.fetch_add(1);
    try {
      std::thread([this, fd] {
        handle(fd);
        running_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      running_.fetch_sub(1);
      std::fprintf(stderr, "kivfpd: cannot start a thread for a request: %s\n", e.what());
      ::close(fd);
    }
  }
  service_->freeze();
  ::unlink(socketPath_.c_str());
}

void Server::handle(int fd) {
  try {
    try {
      requireSameUid(fd);
    } catch (const PeerRefusedError& e) {
      std::fprintf(stderr, "kivfpd: %s\n", e.what());
      ::close(fd);
      return;
    }
    timeval timeout{kRequestTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto text = wire::readFrameText(fd);
    if (text) {
      std::optional<wire::Json> reply;
      if (const auto request = wire::parseMessage(*text)) {
        reply = service_->handle(fd, *request);
      } else {
        reply = wire::errorReply(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                 "malformed request: not JSON, or nested deeper than " +
                                                     std::to_string(wire::kMaxNestingDepth) + " levels"));
      }
      if (reply) {
        std::string frame;
        try {
          frame = wire::encodeFrame(*reply);
        } catch (const std::length_error& e) {
          frame = wire::encodeFrame(
              wire::errorReply(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                               std::string("the answer is too long: ") + e.what())));
        }
        sendAnswer(fd, frame);
      }
    }
    ::close(fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivfpd: a request thread failed: %s\n", e.what());
    ::unlink(socketPath_.c_str());
    std::_Exit(70);
  } catch (...) {
    std::fprintf(stderr, "kivfpd: a request thread failed\n");
    ::unlink(socketPath_.c_str());
    std::_Exit(70);
  }
}

}  // namespace kiv::platform::fileprovider::daemon
