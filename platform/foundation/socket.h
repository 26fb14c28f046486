// Who is on the other end of a Unix-domain socket, whether a socket path fits the kernel's limit,
// and the address of one.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::platform {

class UniqueFd;

// The credentials the kernel recorded for the peer when the connection was made (SO_PEERCRED),
// not anything the peer claims about itself.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials and a descriptor of the peer's process (a pidfd) taken when the connection was
// accepted: the descriptor keeps naming that process after it ends, so a later check can tell it
// from another process that was given the same pid.
struct PeerInfo : PeerCredentials {
  // Null when the kernel could give none (the peer had ended already).
  std::shared_ptr<const UniqueFd> pidfd;
};

// The peer of a connected Unix-domain socket with its process descriptor: the kernel's own
// (SO_PEERPIDFD), or on kernels without it a descriptor of the recorded pid opened now. Throws as
// peerCredentials() does.
PeerInfo peerInfo(int fd);

// A peer that runs as another user, or whose credentials could not be read.
class PeerRefusedError : public std::runtime_error {
 public:
  PeerRefusedError(const std::string& what, PeerCredentials peer) : std::runtime_error(what), peer_(peer) {}
  const PeerCredentials& peer() const { return peer_; }

 private:
  PeerCredentials peer_;
};

// The peer of a connected Unix-domain socket. Throws std::system_error when the kernel cannot say
// (not a socket, not connected: a socket without a peer never yields uid -1 here).
PeerCredentials peerCredentials(int fd);

// Returns the peer's credentials when it runs as our effective uid; otherwise throws
// PeerRefusedError whose text names the peer's uid and pid and ours.
PeerCredentials requireSameUid(int fd);

// sun_path holds 108 bytes including the terminating NUL, so a path may have at most 107.
inline constexpr std::size_t kMaxSocketPathLength = 107;

// Throws std::length_error for a path longer than kMaxSocketPathLength (the text names the path and
// its length) and std::invalid_argument for an empty path or one with a NUL byte in it.
void checkSocketPath(std::string_view path);
// `path` itself once checkSocketPath accepted it; for member initialisers.
inline const std::string& checkedSocketPath(const std::string& path) {
  checkSocketPath(path);
  return path;
}

// The address to bind or connect a Unix-domain socket at `path`; refuses the paths checkSocketPath
// refuses, with its exceptions.
sockaddr_un unixAddress(std::string_view path);

}  // namespace kiv::platform

namespace kp = kiv::platform;
