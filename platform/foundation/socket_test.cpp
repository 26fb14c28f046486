#include "platform/foundation/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(SocketTest, PeerOfOurOwnIsAcceptedWithItsCredentials) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const PeerCredentials peer = requireSameUid(fds[0]);
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.pid, ::getpid());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SocketTest, DescriptorWithoutAPeerIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_THROW(peerCredentials(fds[0]), std::system_error);
  EXPECT_THROW(requireSameUid(fds[0]), PeerRefusedError);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SocketTest, SocketPathMustFitTheAddress) {
  EXPECT_NO_THROW(checkSocketPath(std::string(kMaxSocketPathLength, 'a')));
  EXPECT_THROW(checkSocketPath(std::string(kMaxSocketPathLength + 1, 'a')), std::length_error);
  EXPECT_THROW(checkSocketPath(""), std::invalid_argument);
  EXPECT_THROW(checkSocketPath(std::string("/tmp/a\0b", 8)), std::invalid_argument);
}

}  // namespace
}  // namespace kiv::platform
