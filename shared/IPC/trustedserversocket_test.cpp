// The listening socket's rules: what it may replace, its mode before anyone can connect, the peers it
// serves, and that stop() ends a connection blocked in a read.
#include "shared/IPC/trustedserversocket.h"

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include "shared/IPC/ipctestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

using apache::thrift::transport::TTransportException;
using namespace kiv::ipc::test;

// Leaves a socket file behind, as a run that ended without cleaning up does.
void makeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = unixAddress(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ::close(fd);
}

// Leaves the socket of a server process that was killed while it listened.
void makeSocketOfAKilledServer(const std::string& path) {
  const sockaddr_un address = unixAddress(path);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(2);
    }
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(listening) << "the server process did not listen";
}

struct StaleCase {
  const char* name;
  bool needsRoot;
  std::function<void(const std::string& path, const std::string& dir)> make;
  bool replaced;  // listen() replaces it; otherwise listen() throws and leaves it as it was
};

std::vector<StaleCase> staleCases() {
  return {
      {"nothing there", false, [](const std::string&, const std::string&) {}, true},
      {"our stale socket", false, [](const std::string& path, const std::string&) { makeStaleSocket(path); },
       true},
      {"socket of a killed server", false,
       [](const std::string& path, const std::string&) { makeSocketOfAKilledServer(path); }, true},
      {"regular file", false,
       [](const std::string& path, const std::string&) {
         std::FILE* f = std::fopen(path.c_str(), "w");
         std::fputs("keep me", f);
         std::fclose(f);
       },
       false},
      {"symbolic link to our socket", false,
       [](const std::string& path, const std::string& dir) {
         makeStaleSocket(dir + "/target");
         ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
       },
       false},
      {"dangling symbolic link", false,
       [](const std::string& path, const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
       },
       false},
      {"folder", false,
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
      {"socket of another user", true,
       [](const std::string& path, const std::string&) {
         makeStaleSocket(path);
         ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
       },
       false},
  };
}

TEST(TrustedServerSocketTest, ReplacesOnlyAStaleSocketOfOurs) {
  for (const StaleCase& c : staleCases()) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !isRoot()) {
      continue;
    }
    kiv::test::TempDir dir;
    const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
    c.make(path, dir.path().string());
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    TrustedServerSocket server(path);
    if (c.replaced) {
      ASSERT_NO_THROW(server.listen());
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_TRUE(S_ISSOCK(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(after.st_uid, ::geteuid());
      int fd = rawConnect(path.c_str());
      EXPECT_GE(fd, 0) << "a client cannot connect: " << std::strerror(errno);
      ::close(fd);
      server.close();
      EXPECT_EQ(::lstat(path.c_str(), &after), 0) << "the socket file stays after close";
    } else {
      try {
        server.listen();
        FAIL() << "listen() replaced it";
      } catch (const TTransportException& e) {
        EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
      struct stat after {};
      ASSERT_TRUE(existed);
      ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
}

TEST(TrustedServerSocketTest, ListenTwiceKeepsTheLiveSocket) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  TrustedServerSocket server(path);
  server.listen();
  struct stat first {};
  ASSERT_EQ(::lstat(path.c_str(), &first), 0);
  server.listen();
  struct stat second {};
  ASSERT_EQ(::lstat(path.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

void expectInUse(const std::string& path) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  TrustedServerSocket second(path);
  try {
    second.listen();
    ADD_FAILURE() << "a second server took over the live socket";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("in use by a running server"), std::string::npos) << what;
  }
  EXPECT_FALSE(second.isOpen());
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the live socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
}

// A second server of the same product must leave a running one its socket and its clients.
TEST(TrustedServerSocketTest, SecondServerCannotTakeTheSocketOfALiveOne) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  auto handler = std::make_shared<RecordingHandler>();
  TestServer first(path, handler);
  {
    TestClient client(path);
    client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  }
  expectInUse(path);

  TestClient client(path);
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_EQ(handler->onlineStatusCalls, 2);
}

// A server too busy to accept is still live: a probe that finds its queue full must not remove it.
TEST(TrustedServerSocketTest, ServerWithAFullListenQueueIsLive) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  FullListener listener(path);
  expectInUse(path);
}

TEST(TrustedServerSocketTest, PathsThatCannotBeASocketAddressAreRefused) {
  EXPECT_THROW(TrustedServerSocket("/tmp/" + std::string(120, 'x')), std::length_error);
  EXPECT_THROW(TrustedServerSocket(""), std::invalid_argument);
}

// The socket must be owner-only by the time it listens. A user who may write into the folder keeps
// connecting while the server is set up again and again with a umask that would leave the socket
// world-writable: any connection that gets through is a window.
TEST(TrustedServerSocketTest, NoOtherUserCanConnectAtAnyMomentOfSetUp) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  kiv::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  int stopPipe[2];
  ASSERT_EQ(::pipe(stopPipe), 0);
  const char* cpath = path.c_str();

  // Exit status: 0 when no connection got through, 1 when one did.
  pid_t child = startAsNobody([&]() -> int {
    ::close(stopPipe[1]);
    for (;;) {
      pollfd p{stopPipe[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) {
        return 0;
      }
      int fd = rawConnect(cpath);
      if (fd >= 0) {
        return 1;
      }
    }
  });
  ::close(stopPipe[0]);

  const mode_t oldMask = ::umask(0);
  for (int i = 0; i < 300; ++i) {
    TrustedServerSocket server(path);
    server.listen();
    server.close();
  }
  ::umask(oldMask);
  ::close(stopPipe[1]);
  EXPECT_EQ(waitChild(child), 0) << "another user connected while the socket was being set up";
}

// Refused peers must never reach the handler, and the server must go on serving us.
TEST(TrustedServerSocketTest, PeerOfAnotherUserIsDroppedAndServingGoesOn) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  kiv::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  auto handler = std::make_shared<RecordingHandler>();
  TestServer server(path, handler);
  // Only the peer check stands between the other user and the server now.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  const std::string call = serializeCall(
      "onlineStatus",
      [](apache::thrift::protocol::TProtocol& p) {
        kiv::SyncToTarnel_onlineStatus_pargs args;
        const auto status = kiv::OnlineStatus::ONLINE;
        args.onlineStatus = &status;
        args.write(&p);
      },
      apache::thrift::protocol::T_CALL);
  const char* cpath = path.c_str();
  // Exit status: 0 when the server closed the connection without an answer, else why not.
  const int status = runAsNobody([&]() -> int {
    int fd = rawConnect(cpath);
    if (fd < 0) {
      return 2;
    }
    if (!writeAllRaw(fd, call.data(), call.size())) {
      return 0;  // already closed by the server
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTestTimeoutMs) <= 0) {
      return 3;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) > 0 ? 4 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(handler->onlineStatusCalls, 0);

  TestClient client(path);
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);
  EXPECT_EQ(handler->onlineStatusCalls, 1);
}

// stop() must end a connection whose peer stays connected and silent, or the server thread (and
// the program's shutdown) would wait for that peer forever.
TEST(TrustedServerSocketTest, StopEndsAConnectionBlockedInARead) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  auto handler = std::make_shared<RecordingHandler>();
  auto server = std::make_unique<TestServer>(path, handler);
  TestClient client(path);
  client.client->onlineStatus(kiv::OnlineStatus::ONLINE);  // the server thread now waits in a read

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  const bool ended = stopped.wait_for(std::chrono::milliseconds(kTestTimeoutMs)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "stop() waited for the idle peer";
  if (!ended) {
    client.channel.transport->close();  // release the server so the test can end
  }
  stopped.wait();
}

// interruptChildren() ends the connections it finds open for both ends, and every connection
// accepted after it until the next listen(), but never a descriptor a closed connection left
// behind, which may stand for something else by now.
TEST(TrustedServerSocketTest, InterruptChildrenShutsDownOnlyOpenConnections) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_SyncToTarnel").string();
  TrustedServerSocket server(path);
  server.listen();
  const auto connect = [&] {
    const int fd = rawConnect(path);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  };

  const int idlePeer = connect();
  const auto idle = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(server.accept());
  ASSERT_TRUE(idle);
  idle->setRecvTimeout(kTestTimeoutMs);
  const int leftPeer = connect();
  const auto left = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(server.accept());
  ASSERT_TRUE(left);
  const int reused = left->getSocketFD();
  left->close();
  // The closed connection's number now names an unrelated socket.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], reused), reused);

  server.interruptChildren();
  std::uint8_t byte = 0;
  EXPECT_EQ(idle->read(&byte, 1), 0u) << "the open connection was not shut down";
  EXPECT_EQ(drainUntilClosed(idlePeer), ReadOutcome::closed) << "its peer still waits";
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(reused, &got, 1), 1) << "an unrelated socket was shut down";
  EXPECT_EQ(got, 'x');

  const int latePeer = connect();
  const auto late = server.accept();
  EXPECT_EQ(drainUntilClosed(latePeer), ReadOutcome::closed) << "a connection accepted later stayed open";

  // Listening anew serves again.
  server.close();
  server.listen();
  const int nextPeer = connect();
  const auto next = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(server.accept());
  ASSERT_TRUE(next);
  next->setRecvTimeout(kTestTimeoutMs);
  ASSERT_TRUE(writeAllRaw(nextPeer, "y", 1));
  EXPECT_EQ(next->read(&byte, 1), 1u);
  EXPECT_EQ(byte, 'y');

  for (const int fd : {idlePeer, leftPeer, latePeer, nextPeer, pair[0], pair[1], reused}) {
    ::close(fd);
  }
}

// A listening server that serves two connections at once and keeps the reasons it gives.
struct ServerOfTwo {
  ServerOfTwo() { server.listen(); }

  std::vector<std::string> told() {
    std::lock_guard<std::mutex> lock(mutex);
    return reasons;
  }

  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Kiv_UIServer").string();
  std::mutex mutex;
  std::vector<std::string> reasons;
  TrustedServerSocket server{path, {2, [this](const std::string& reason) {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      reasons.push_back(reason);
                                    }}};
};

// A server that runs a thread per connection gave a peer a thread for every connection it opened.
// Past the limit a connection is closed as soon as it is accepted, with the reason told, and one
// that comes after another has ended is served again.
TEST(TrustedServerSocketTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  ServerOfTwo two;
  const std::string& path = two.path;
  TrustedServerSocket& server = two.server;
  std::vector<int> peers;
  const auto connect = [&] {
    peers.push_back(rawConnect(path));
    EXPECT_GE(peers.back(), 0) << std::strerror(errno);
    return peers.back();
  };
  // Two that have spoken.
  std::vector<std::shared_ptr<apache::thrift::transport::TTransport>> spoken;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(writeAllRaw(connect(), "s", 1));
    spoken.push_back(server.accept());
    std::uint8_t byte = 0;
    ASSERT_EQ(spoken.back()->read(&byte, 1), 1u);
  }
  const auto first = spoken[0];

  auto third = std::async(std::launch::async, [&] { return server.accept(); });
  const int refused = connect();
  EXPECT_EQ(drainUntilClosed(refused), ReadOutcome::closed) << "a third connection stayed open";
  EXPECT_EQ(two.told(), std::vector<std::string>{"Refused a connection to " + path +
                                                 ": 2 connections are open, the most it serves at once"});
  first->close();
  const int later = connect();
  ASSERT_EQ(third.wait_for(std::chrono::milliseconds(kTestTimeoutMs)), std::future_status::ready);
  const auto served = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(third.get());
  ASSERT_TRUE(served);
  served->setRecvTimeout(kTestTimeoutMs);
  ASSERT_TRUE(writeAllRaw(later, "z", 1));
  std::uint8_t byte = 0;
  EXPECT_EQ(served->read(&byte, 1), 1u);
  for (const int fd : peers) {
    ::close(fd);
  }
}

// A connection that has sent nothing since it was made gives way, oldest first, to a new one when
// the limit is reached: a peer's silent connections never keep out one that speaks.
TEST(TrustedServerSocketTest, ASilentConnectionGivesWayToANewOne) {
  ServerOfTwo two;
  const std::string& path = two.path;
  TrustedServerSocket& server = two.server;
  const int speaking = rawConnect(path);
  ASSERT_TRUE(writeAllRaw(speaking, "s", 1));
  const auto spoken = server.accept();
  std::uint8_t byte = 0;
  ASSERT_EQ(spoken->read(&byte, 1), 1u);
  const int silent = rawConnect(path);
  const auto quiet = server.accept();

  auto accepting = std::async(std::launch::async, [&] { return server.accept(); });
  const int newcomer = rawConnect(path);
  const bool served =
      accepting.wait_for(std::chrono::milliseconds(kTestTimeoutMs)) == std::future_status::ready;
  if (!served) {
    server.interrupt();  // the blocked accept ends with an exception
  }
  ASSERT_TRUE(served) << "the new connection was refused";
  const auto admitted = accepting.get();
  std::uint8_t none = 0;
  EXPECT_EQ(quiet->read(&none, 1), 0u) << "the silent connection was not shut down";
  ASSERT_TRUE(writeAllRaw(newcomer, "n", 1));
  EXPECT_EQ(admitted->read(&byte, 1), 1u);
  ASSERT_TRUE(writeAllRaw(speaking, "t", 1));
  EXPECT_EQ(spoken->read(&byte, 1), 1u) << "the connection that spoke stays";
  EXPECT_EQ(two.told(), std::vector<std::string>{"Closed a connection to " + path +
                                                 " that had sent nothing since it was made: 2 connections "
                                                 "are open, the most it serves at once"});
  quiet->close();
  for (const int fd : {speaking, silent, newcomer}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace kiv::ipc
