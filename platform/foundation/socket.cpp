#include "platform/foundation/socket.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/foundation/uniquefd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kiv::platform {

PeerCredentials peerCredentials(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the peer credentials of a socket");
  }
  if (length != sizeof(cred)) {
    throw std::system_error(EINVAL, std::generic_category(), "short peer credentials of a socket");
  }
  // The kernel answers for a socket that never connected too, with uid and gid -1 and pid 0.
  if (cred.uid == static_cast<uid_t>(-1)) {
    throw std::system_error(ENOTCONN, std::generic_category(), "the socket has no peer credentials");
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

PeerInfo peerInfo(int fd) {
  PeerInfo info;
  static_cast<PeerCredentials&>(info) = peerCredentials(fd);
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
    info.pidfd = std::make_shared<const UniqueFd>(pidfd);
    return info;
  }
  // Older kernels: a descriptor of the pid taken now, at accept, so that a pid reused later is
  // still told apart (one reused before this call is not: only SO_PEERPIDFD closes that gap).
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, info.pid, 0));
  if (opened >= 0) {
    info.pidfd = std::make_shared<const UniqueFd>(opened);
  }
  return info;
}

PeerCredentials requireSameUid(int fd) {
  PeerCredentials peer;
  try {
    peer = peerCredentials(fd);
  } catch (const std::system_error& e) {
    throw PeerRefusedError(std::string("peer refused: ") + e.what(), PeerCredentials{});
  }
  const uid_t ours = ::geteuid();
  if (peer.uid != ours) {
    throw PeerRefusedError("peer refused: it runs as uid " + std::to_string(peer.uid) + " (pid " +
                               std::to_string(peer.pid) + "), not as our uid " + std::to_string(ours),
                           peer);
  }
  return peer;
}

void checkSocketPath(std::string_view path) {
  if (path.empty()) {
    throw std::invalid_argument("socket path is empty");
  }
  if (path.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("socket path contains a NUL byte");
  }
  if (path.size() > kMaxSocketPathLength) {
    throw std::length_error("socket path is " + std::to_string(path.size()) + " bytes, more than the " +
                            std::to_string(kMaxSocketPathLength) +
                            " a Unix-domain socket allows: " + std::string(path));
  }
}

sockaddr_un unixAddress(std::string_view path) {
  checkSocketPath(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The rest stays zero, so the path ends with a NUL.
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace kiv::platform
