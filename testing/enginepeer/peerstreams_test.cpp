// The stand-ins' two output streams, with each stand-in run as a real process: standard output
// carries JSON lines only (plain log lines go to standard error), and a server that stops
// accepting connections is reported there as an error line before the peer exits with a failure.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "TarnelToSync.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using thriftjson::PeerProcess;

// Starts a stand-in through the shell, which keeps its standard error in `errors`.
std::unique_ptr<PeerProcess> startPeer(const std::string& program, const std::vector<std::string>& args,
                                       const fs::path& errors) {
  std::vector<std::string> shellArgs{"-c", R"(errors=$1; shift; exec "$@" 2>"$errors")", "sh",
                                     errors.string(), kiv::test::builtProgram(program).string()};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return std::make_unique<PeerProcess>("/bin/sh", shellArgs);
}

// Lowers the limit of open descriptors of the running process to `left` more than it holds.
::testing::AssertionResult leaveFewDescriptors(pid_t pid, rlim_t left) {
  rlim_t open = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  const struct rlimit limit { open + left, open + left };
  if (ec || ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    return ::testing::AssertionFailure()
           << "cannot limit the descriptors of " << pid << ": " << (ec ? ec.message() : std::strerror(errno));
  }
  return ::testing::AssertionSuccess();
}

// A line of standard output that is not JSON, if any.
std::optional<json> strayLine(PeerProcess& peer) {
  return peer.waitFor([](const json& line) { return line.contains("text"); }, std::chrono::seconds(5));
}

// Makes the next accept of the process's listening socket at `path` fail, as a failed socket
// would: shuts down a copy of its descriptor (the process is our child, so we may take one).
::testing::AssertionResult shutDownListeningSocket(pid_t pid, const fs::path& path) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return ::testing::AssertionFailure() << "pidfd_open: " << std::strerror(errno);
  }
  std::string failure = "no listening socket at " + path.string();
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) {
      failure = std::string("pidfd_getfd: ") + std::strerror(errno);
      continue;
    }
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    int listening = 0;
    socklen_t flagLength = sizeof(listening);
    const bool found = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                       address.sun_family == AF_UNIX && path == address.sun_path &&
                       ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening;
    const bool shutDown = found && ::shutdown(fd, SHUT_RDWR) == 0;
    ::close(fd);
    if (shutDown) {
      ::close(pidfd);
      return ::testing::AssertionSuccess();
    }
  }
  ::close(pidfd);
  return ::testing::AssertionFailure() << failure;
}

// The sanitizers' type checks open a pipe of their own now and then, so a sanitized process that
// has no descriptor left fails in them before it can report anything.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRunsOutOfDescriptorsCleanly = false;
#else
constexpr bool kRunsOutOfDescriptorsCleanly = true;
#endif

TEST(PeerStreams, EveryStandInReportsAServerThatStopsAcceptingAndExitsWithAFailure) {
  struct Case {
    const char* program;
    const char* service;  // one that it serves
    bool inContainer;     // its socket lies in the application-group container
    const char* pipe;
    const char* lastServed;  // the service whose server it starts last
  };
  const Case cases[] = {
      {"kiv-syncpeer", "TarnelToSync", false, "TarnelToSync", "TarnelToSync"},
      {"kiv-fpepeer", "TarnelToFileProviderExtension", true, "TarnelToFpe", "TarnelToFileProviderExtension"},
      {"kiv-enginepeer", "SyncToTarnel", false, "SyncToTarnel", "FileProviderExtensionToTarnel"},
  };
  enum class Failure { SocketShutDown, OutOfDescriptors };
  for (const auto& c : cases) {
    for (const Failure failure : {Failure::SocketShutDown, Failure::OutOfDescriptors}) {
      if (failure == Failure::OutOfDescriptors && !kRunsOutOfDescriptorsCleanly) {
        continue;
      }
      SCOPED_TRACE(std::string(c.program) +
                   (failure == Failure::SocketShutDown ? ", socket shut down" : ", out of descriptors"));
      kiv::test::ScopedHome home;
      kiv::test::TempDir container;
      kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
      const fs::path socket =
          (c.inContainer ? container.path() : home.home()) / (std::string(".Test_") + c.pipe);
      const fs::path errors = home.home() / "stderr";
      auto peer = startPeer(c.program, {"--product", "Test", "--stdin-control"}, errors);
      ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", c.service}}))
          << peer->transcript();
      if (std::string(c.lastServed) != c.service) {
        ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", c.lastServed}}))
            << peer->transcript();
      }
      if (failure == Failure::OutOfDescriptors) {
        // A few descriptors left: fewer than the connections it serves at once, after which it
        // refuses more without running out.
        ASSERT_TRUE(leaveFewDescriptors(peer->pid(), 4));
      }

      std::vector<int> connections;
      std::string reason;  // the system's, after the failed call
      if (failure == Failure::SocketShutDown) {
        ASSERT_TRUE(shutDownListeningSocket(peer->pid(), socket));
      } else {
        // Idle connections until its accept fails.
        for (int i = 0; i < 200; ++i) {
          const int fd = test::rawConnect(socket.string());
          if (fd < 0) {
            break;  // it closed its listening socket
          }
          connections.push_back(fd);
        }
        reason = "Too many open files";
      }
      const auto error = peer->waitForFields({{"event", "error"}, {"service", c.service}});
      ASSERT_TRUE(error) << peer->transcript() << kiv::test::readFile(errors);
      EXPECT_NE(
          (*error)["error"].get<std::string>().find("stopped accepting connections: accept(): " + reason),
          std::string::npos)
          << *error;
      EXPECT_EQ(peer->wait(), 1) << peer->transcript() << kiv::test::readFile(errors);
      EXPECT_FALSE(strayLine(*peer)) << peer->transcript();
      for (const int fd : connections) {
        ::close(fd);
      }
    }
  }
}

// A socket file as a crashed run leaves it: bound, never unlinked, nobody listening.
void leaveStaleSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(PeerStreams, LogLinesGoToStandardErrorAndNeverBetweenTheJsonLines) {
  kiv::test::ScopedHome home;
  const fs::path socket = home.home() / ".Test_TarnelToSync";
  leaveStaleSocket(socket);  // replacing it is logged
  const fs::path errors = home.home() / "stderr";
  auto peer = startPeer("kiv-syncpeer", {"--product", "Test", "--stdin-control"}, errors);
  ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
      << peer->transcript();

  // A malformed message makes our reader and Thrift's connection loop log; a good call follows.
  const int fd = test::rawConnect(socket.string());
  ASSERT_GE(fd, 0);
  const std::string garbage = "garbage that is no message";
  ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  auto channel = kiv::ipc::createClient(socket.string());
  channel.transport->open();
  kiv::TarnelToSyncConcurrentClient client(
      channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  EXPECT_EQ(client.getSyncPid(), peer->pid());
  channel.transport->close();
  ::close(fd);

  peer->closeStdin();
  EXPECT_EQ(peer->wait(), 0) << peer->transcript();
  EXPECT_FALSE(strayLine(*peer)) << peer->transcript();
  EXPECT_TRUE(peer->waitForFields({{"event", "out"}, {"method", "getSyncPid"}}, std::chrono::seconds(0)))
      << peer->transcript();
  const std::string logged = kiv::test::readFile(errors);
  EXPECT_NE(logged.find("Removed the stale socket " + socket.string()), std::string::npos) << logged;
  EXPECT_NE(logged.find("Malformed IPC message"), std::string::npos) << logged;
  EXPECT_NE(logged.find("TConnectedClient"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kiv::peers
