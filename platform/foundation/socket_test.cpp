/*
 * Checks the peer credentials of real descriptors and the limits on socket paths. The descriptors
 * are made in the test process itself, so the expected uid and pid are its own.
 */
#include "platform/foundation/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// This process creates both ends of the pair, so it is its own peer.
TEST(SocketTest, PeerOfOurOwnIsAcceptedWithItsCredentials) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const PeerCredentials peer = requireSameUid(fds[0]);
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.pid, ::getpid());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A pipe is no socket, so reading the credentials fails; requireSameUid turns that system_error
// into its own refusal.
TEST(SocketTest, DescriptorWithoutAPeerIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_THROW(peerCredentials(fds[0]), std::system_error);
  EXPECT_THROW(requireSameUid(fds[0]), PeerRefusedError);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The kernel reports uid -1 for a socket that never connected; that is no peer, not a stranger.
TEST(SocketTest, SocketThatNeverConnectedHasNoPeer) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_THROW(peerCredentials(fd), std::system_error);
  try {
    requireSameUid(fd);
    ADD_FAILURE() << "accepted a socket without a peer";
  } catch (const PeerRefusedError& e) {
    // 4294967295 is uid -1 printed as an unsigned number. Its absence shows that the refusal came
    // from the missing peer and not from comparing uids.
    EXPECT_EQ(std::string(e.what()).find("4294967295"), std::string::npos) << e.what();
  }
  ::close(fd);
}

TEST(SocketTest, SocketPathMustFitTheAddress) {
  EXPECT_NO_THROW(checkSocketPath(std::string(kMaxSocketPathLength, 'a')));
  EXPECT_THROW(checkSocketPath(std::string(kMaxSocketPathLength + 1, 'a')), std::length_error);
  EXPECT_THROW(checkSocketPath(""), std::invalid_argument);
  // The length 8 is given because a string built from the literal alone would end at the NUL,
  // leaving the valid path "/tmp/a".
  EXPECT_THROW(checkSocketPath(std::string("/tmp/a\0b", 8)), std::invalid_argument);
}

TEST(SocketTest, AddressHoldsTheWholePathAndRefusesWhatDoesNotFit) {
  const std::string longest(kMaxSocketPathLength, 'a');
  const sockaddr_un address = unixAddress(longest);
  EXPECT_EQ(address.sun_family, AF_UNIX);
  // Reading sun_path as a C string also shows that a NUL follows the 107 characters.
  EXPECT_EQ(std::string(address.sun_path), longest);
  EXPECT_THROW(unixAddress(longest + "a"), std::length_error);
  EXPECT_THROW(unixAddress(std::string("/tmp/a\0b", 8)), std::invalid_argument);
}

}  // namespace
}  // namespace kiv::platform
