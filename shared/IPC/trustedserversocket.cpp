#include "shared/IPC/trustedserversocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thrift/transport/TSocket.h>

#include "platform/foundation/socket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

const std::string& checkedPath(const std::string& path) {
  kp::checkSocketPath(path);
  return path;
}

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

// Clears the path for bind: only a socket of ours is ours to remove.
void removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot inspect the socket path " + path + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "refusing to replace " + path + ": it is " + describe(st) + " owned by uid " +
                                  std::to_string(st.st_uid) + ", not a socket of uid " +
                                  std::to_string(::geteuid()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "cannot remove the stale socket " + path + ": " + std::strerror(errno));
  }
  KIV_LOG_INFO << "Removed the stale socket " << path;
}

}  // namespace

TrustedServerSocket::TrustedServerSocket(const std::string& path)
    : TServerSocket(checkedPath(path)), socketPath_(path) {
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
  try {
    TServerSocket::listen();
  } catch (...) {
    close();
    throw;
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
      return client;
    } catch (const kp::PeerRefusedError& e) {
      KIV_LOG_WARNING << "Dropped a connection to " << socketPath_ << ": " << e.what();
    }
    try {
      client->close();
    } catch (const TTransportException& e) {
      KIV_LOG_WARNING << "Closing a refused connection to " << socketPath_ << " failed: " << e.what();
    }
  }
}

}  // namespace kiv::ipc
