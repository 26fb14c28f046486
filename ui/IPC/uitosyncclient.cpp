#include "ui/IPC/uitosyncclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kiv::ui {

namespace tt = apache::thrift::transport;

LockedChannel::LockedChannel(const std::string& path, int replyTimeoutMs)
    : LockedChannel(
          [&] {
            ipc::ClientChannel channel = ipc::createClient(path);
            channel.transport->open();
            return channel;
          }(),
          replyTimeoutMs) {}

LockedChannel::LockedChannel(ipc::ClientChannel channel, int replyTimeoutMs) : channel_(std::move(channel)) {
  channel_.socket->setRecvTimeout(replyTimeoutMs);
}

LockedChannel::~LockedChannel() {
  close();
}

bool LockedChannel::isOpen() {
  std::lock_guard<std::mutex> lock(callLock_);
  return open_;
}

bool LockedChannel::closedByPeer() {
  std::lock_guard<std::mutex> lock(callLock_);
  return closedByPeer_;
}

bool LockedChannel::peerHasClosed() {
  std::lock_guard<std::mutex> lock(callLock_);
  if (!open_ || !channel_.socket->isOpen()) {
    return true;
  }
  return streamEndedLocked(true);
}

bool LockedChannel::streamEndedLocked(bool orFailed) {
  if (!channel_.socket->isOpen()) {
    return false;
  }
  const int fd = channel_.socket->getSocketFD();
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready <= 0) {
    return false;  // nothing to read: the peer is still there
  }
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
    return orFailed;
  }
  // Readable: either bytes of the peer's (left for the next reply's reader) or its end.
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (orFailed && n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void LockedChannel::close() {
  {
    // Ends a call that waits for its reply now, rather than at its time-out.
    std::lock_guard<std::mutex> lock(closeLock_);
    if (!closed_) {
      ipc::interruptConnection(*channel_.transport);
    }
  }
  std::lock_guard<std::mutex> lock(callLock_);
  closeLocked();
}

void LockedChannel::closeLocked() {
  if (!open_) {
    return;
  }
  open_ = false;
  std::lock_guard<std::mutex> lock(closeLock_);
  closed_ = true;
  try {
    channel_.transport->close();
  } catch (const tt::TTransportException&) {
    // Closing a broken connection may fail; it is closed either way.
  }
}

}  // namespace kiv::ui
