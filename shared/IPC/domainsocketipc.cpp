#include "shared/IPC/domainsocketipc.h"
#include "shared/IPC/serverthread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TTransportException.h>

#include "shared/IPC/ipctransport.h"
#include "shared/IPC/protocolkeeper.h"
#include "shared/logging/lumlog.h"

namespace kiv::ipc {

using apache::thrift::transport::TTransportException;

namespace {

constexpr char kErrorDomain[] = "DomainSocketIPCError";

IPCError domainError(DomainSocketIPCError code, const std::string& description) {
  return IPCError{kErrorDomain, static_cast<int>(code), description};
}

}  // namespace

struct DomainSocketIPCCore::Connection {
  MadeClient made;
  // The client may close its socket; the watcher looks at the connection through a copy of the
  // descriptor, which stays valid until the watcher is done.
  int watchFd = -1;
  int stopFd = -1;

  ~Connection() {
    for (int fd : {watchFd, stopFd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

DomainSocketIPCCore::DomainSocketIPCCore(std::string clientPipePath, std::string serverPipePath,
                                         std::shared_ptr<apache::thrift::TProcessor> serverProcessor,
                                         ClientFactory factory, ReadLimits limits)
    : clientPipePath_(std::move(clientPipePath)),
      serverPipePath_(std::move(serverPipePath)),
      factory_(std::move(factory)),
      limits_(limits) {
  LUM_LOG_INFO << "Creating IPC server at path " << serverPipePath_;
  try {
    // A thread for each connection: the peer gets a few, and a refusal goes to our log.
    auto socket = createServerTransport(serverPipePath_, kMaxPeerConnections,
                                        [](const std::string& reason) { LUM_LOG_WARNING << reason; });
    auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
        std::move(serverProcessor), socket, createTransportFactory(limits_), createProtocolFactory(limits_));
    server->setServerEventHandler(std::make_shared<ProtocolKeeper>(8));
    // Listening, before the transport counts as made, replaces a stale socket of ours and reports
    // a path in use.
    server_ = std::make_unique<ServerThread>(server, "IPC server", [](const std::exception_ptr& error) {
      LUM_LOG_ERROR << "IPC server stopped: " << ServerThread::describe(error);
    });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to create TSocketServer. Check stderr log file";
    std::fprintf(stderr, "TSocketServer at %s: %s\n", serverPipePath_.c_str(), e.what());
    throw std::runtime_error(std::string("no server at ") + serverPipePath_ + ": " + e.what());
  }
}

DomainSocketIPCCore::~DomainSocketIPCCore() {
  server_->stop();
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    connection = connection_;
  }
  if (connection) {
    const std::uint64_t one = 1;
    if (::write(connection->stopFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      // The counter holds a wake-up already.
    }
  }
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

void DomainSocketIPCCore::setDelegate(std::weak_ptr<DomainSocketIPCDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateLock_);
  delegate_ = std::move(delegate);
}

void DomainSocketIPCCore::tellDelegate(const std::optional<IPCError>& error) {
  std::shared_ptr<DomainSocketIPCDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(delegateLock_);
    delegate = delegate_.lock();
  }
  if (delegate) {
    delegate->domainSocketIPC(*this, error);
  }
}

std::shared_ptr<void> DomainSocketIPCCore::clientObject() {
  std::optional<IPCError> error;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    if (connection_) {
      return connection_->made.client;
    }
    if (auto connection = connect(error)) {
      connection_ = connection;
      watcher_ = std::thread([this, connection] { watch(connection); });
      return connection->made.client;
    }
  }
  tellDelegate(error);
  return nullptr;
}

std::shared_ptr<DomainSocketIPCCore::Connection> DomainSocketIPCCore::connect(
    std::optional<IPCError>& error) {
  LUM_LOG_INFO << "Connecting IPC client to server at path " << clientPipePath_;
  auto connection = std::make_shared<Connection>();
  ClientChannel channel;
  try {
    channel = createClient(clientPipePath_, kConnectTimeoutMs, limits_);
    connection->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connection->stopFd < 0) {
      throw std::runtime_error(std::strerror(errno));
    }
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Can't create socket";
    error = domainError(DomainSocketIPCError::unableToConnect, e.what());
    return nullptr;
  }
  try {
    channel.transport->open();
  } catch (const TTransportException& e) {
    if (e.getType() == TTransportException::TIMED_OUT ||
        std::string(e.what()).find("timed out") != std::string::npos) {
      LUM_LOG_WARNING << "Timed out attempting to connect IPC client to server.";
      error = domainError(DomainSocketIPCError::timeout, e.what());
    } else {
      LUM_LOG_WARNING << "Socket error attempting to connect IPC client to server. Error: " << e.what();
      error = IPCError{"Socket", static_cast<int>(e.getType()), e.what()};
    }
    return nullptr;
  }
  connection->watchFd = ::fcntl(channel.socket->getSocketFD(), F_DUPFD_CLOEXEC, 0);
  if (connection->watchFd < 0) {
    LUM_LOG_ERROR << "Can't create socket";
    error = domainError(DomainSocketIPCError::unableToConnect, std::strerror(errno));
    return nullptr;
  }
  connection->made = factory_(std::move(channel));
  return connection;
}

void DomainSocketIPCCore::watch(std::shared_ptr<Connection> connection) {
  const int fd = connection->watchFd;
  pollfd fds[2] = {{fd, POLLRDHUP, 0}, {connection->stopFd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      tellDelegate(IPCError{"Socket", errno, std::strerror(errno)});
      return;
    }
    if (fds[1].revents != 0) {
      return;  // the transport goes away
    }
    if (fds[0].revents != 0) {
      break;
    }
  }
  std::optional<IPCError> error;
  if (connection->made.gaveUp && connection->made.gaveUp()) {
    error = domainError(DomainSocketIPCError::unableToConnect, "the connection broke during a call");
  } else {
    // Peeked, never read: bytes still waiting are a reply that a caller will read.
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = IPCError{"Socket", errno, std::strerror(errno)};
    } else if ((fds[0].revents & POLLERR) != 0) {
      int socketError = 0;
      socklen_t size = sizeof socketError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size);
      error = IPCError{"Socket", socketError, std::strerror(socketError != 0 ? socketError : EIO)};
    }
  }
  tellDelegate(error);
}

}  // namespace kiv::ipc
