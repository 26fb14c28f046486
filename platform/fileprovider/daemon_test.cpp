#include "platform/fileprovider/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/protocol.h"
#include "platform/foundation/socket.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace control = fp::control;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

struct Ran {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
};

// Runs kivfpd with the arguments and the test's environment, collecting its standard output.
Ran runKivfpd(const std::vector<std::string>& args) {
  const auto ran = kiv::test::runBuiltProgram("kivfpd", args);
  return Ran{ran.status, ran.out};
}

class KivfpdTest : public ::testing::Test {
 protected:
  fs::path socketPath() const { return daemon_.runtimeFolder() / "kivfpd.sock"; }

  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
};

TEST_F(KivfpdTest, SocketIsOwnerOnlyInAPrivateFolder) {
  EXPECT_EQ(control::socketPath(), socketPath());
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(daemon_.runtimeFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KivfpdTest, SocketIsTakenOnlyFromADaemonThatEnded) {
  control::registerProvider(control::callerApplication());
  fp::Domain domain;
  domain.identifier = "kept";
  domain.displayName = "Kept";
  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& e) { added.set_value(e); });
  ASSERT_EQ(added.get_future().get(), std::nullopt);

  // A live daemon keeps its socket.
  EXPECT_EQ(runKivfpd({}).status, 1);
  EXPECT_TRUE(control::daemonAnswers());

  // One that was killed left its socket file behind; the next takes it over, with the domains.
  daemon_.stop(SIGKILL);
  ASSERT_TRUE(fs::exists(fs::symlink_status(socketPath())));
  daemon_.start();
  EXPECT_EQ(control::domains().size(), 1u);
  EXPECT_NE(fp::Manager::forDomain(domain), nullptr);

  // Anything else at the path, or a folder open to others, is left alone and refused.
  EXPECT_EQ(daemon_.stop(), 0);
  std::ofstream(socketPath()) << "not a socket";
  EXPECT_EQ(runKivfpd({}).status, 1);
  EXPECT_EQ(kiv::test::readFile(socketPath()), "not a socket");
  fs::remove(socketPath());
  ASSERT_EQ(::chmod(daemon_.runtimeFolder().c_str(), 0755), 0);
  EXPECT_EQ(runKivfpd({}).status, 1);
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(KivfpdTest, ControlsWorkFromTheCommandLine) {
  ASSERT_EQ(runKivfpd({"ctl", "register-provider", control::callerApplication()}).status, 0);
  fp::Domain domain;
  domain.identifier = "cli";
  domain.displayName = "Cli";
  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& e) { added.set_value(e); });
  ASSERT_EQ(added.get_future().get(), std::nullopt);

  EXPECT_EQ(runKivfpd({"ctl", "set-item", "cli", "7", "x.txt", "--dirty", "--content", "hi"}).status, 0);
  EXPECT_EQ(control::items("cli"),
            (std::vector<control::ItemState>{{"7", "x.txt", true, true, false, "hi"}}));
  EXPECT_EQ(
      runKivfpd({"ctl", "inject", "evictItem", "--error", "NSCocoaErrorDomain", "4", "gone", "--times", "1"})
          .status,
      0);
  auto manager = fp::Manager::forDomain(domain);
  ASSERT_TRUE(manager);
  std::promise<std::optional<fp::Error>> evicted;
  manager->evictItem("7", [&](const std::optional<fp::Error>& e) { evicted.set_value(e); });
  EXPECT_EQ(evicted.get_future().get(), (fp::Error{fp::kCocoaErrorDomain, 4, "gone"}));

  const Ran records = runKivfpd({"ctl", "records"});
  EXPECT_EQ(records.status, 0);
  const auto json = fp::wire::Json::parse(records.out, nullptr, false);
  ASSERT_TRUE(json.is_array()) << records.out;
  EXPECT_EQ(json.back().value("operation", ""), "evictItem");
  EXPECT_EQ(json.back().value("argument", ""), "7");

  EXPECT_EQ(runKivfpd({"ctl", "no-such-command"}).status, 2);
  EXPECT_EQ(runKivfpd({"ctl", "items", "unknown-domain"}).status, 1);
}

TEST_F(KivfpdTest, RequestAboveTheSizeLimitIsNotRead) {
  const int fd = kiv::test::rawConnect(socketPath().string());
  ASSERT_GE(fd, 0);
  const std::uint32_t length = fp::wire::kMaxFrameBytes + 1;
  const unsigned char header[4] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 4);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without an answer";
  ::close(fd);
  EXPECT_TRUE(control::daemonAnswers());
}

// The length header of a frame of `n` bytes.
std::string frameHeader(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string frameOf(const std::string& text) {
  return frameHeader(static_cast<std::uint32_t>(text.size())) + text;
}

// Sends `bytes` on a new connection and ends the sending side; the daemon's answer, or
// std::nullopt when it closed the connection without one.
std::optional<fp::wire::Json> exchange(const fs::path& socket, const std::string& bytes) {
  const int fd = kiv::test::rawConnect(socket.string());
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    return std::nullopt;
  }
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "no answer and no close";
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.empty()) {
    return std::nullopt;
  }
  EXPECT_GE(received.size(), 4u);
  auto reply = fp::wire::parseMessage(received.substr(4));
  EXPECT_TRUE(reply) << received;
  return reply;
}

// Text nesting `depth` arrays.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Every frame gets an answer or a closed connection, and the daemon serves the next one.
TEST_F(KivfpdTest, EveryFrameIsAnsweredOrClosedAndTheDaemonServesOn) {
  enum class Outcome { Result, Error, Closed };
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    const char* errorText = "";
  };
  const int limit = fp::wire::kMaxNestingDepth;
  const std::vector<Case> cases = {
      {"op of the wrong type", frameOf(R"({"op": 5, "app": "a", "args": {}})"), Outcome::Error,
       "\"op\" must be a string"},
      {"op null", frameOf(R"({"op": null})"), Outcome::Error, "\"op\" must be a string"},
      {"app of the wrong type", frameOf(R"({"op": "getDomains", "app": ["a"]})"), Outcome::Error,
       "\"app\" must be a string"},
      {"control with app of the wrong type", frameOf(R"({"op": "ctl.records", "app": {}})"), Outcome::Error,
       "\"app\" must be a string"},
      {"args of the wrong type", frameOf(R"({"op": "getDomains", "app": "a", "args": "x"})"), Outcome::Error,
       "\"args\" must be an object"},
      {"argument of the wrong type", frameOf(R"({"op": "evictItem", "args": {"domainId": 7}})"),
       Outcome::Error, "malformed request"},
      {"not an object", frameOf("[1, 2]"), Outcome::Error, "must be an object"},
      {"not JSON", frameOf("{\"op\": "), Outcome::Error, "not JSON"},
      {"empty frame", frameOf(""), Outcome::Error, "not JSON"},
      {"args nested 100,000 deep",
       frameOf(R"({"op": "getDomains", "app": "a", "args": {"x": )" + nested(100'000) + "}}"), Outcome::Error,
       "nested deeper"},
      {"nesting one above the limit", frameOf(R"({"op": "ping", "args": {"x": )" + nested(limit - 1) + "}}"),
       Outcome::Error, "nested deeper"},
      {"nesting at the limit", frameOf(R"({"op": "ping", "args": {"x": )" + nested(limit - 2) + "}}"),
       Outcome::Result},
      {"brackets inside strings", frameOf(R"({"op": "ping", "app": "\"[[)" + nested(200) + R"("})"),
       Outcome::Result},
      {"unknown operation", frameOf(R"({"op": "frobnicate", "args": {"domainId": "d"}})"), Outcome::Error,
       "no operation \"frobnicate\""},
      {"unknown control", frameOf(R"({"op": "ctl.frobnicate"})"), Outcome::Error,
       "no control operation \"ctl.frobnicate\""},
      {"no operation", frameOf("{}"), Outcome::Error, "no operation \"\""},
      {"truncated header", std::string("\0\0", 2), Outcome::Closed},
      {"truncated text", frameHeader(100) + R"({"op": "ping")", Outcome::Closed},
      {"nothing", std::string(), Outcome::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = exchange(socketPath(), c.bytes);
    switch (c.outcome) {
      case Outcome::Closed:
        EXPECT_FALSE(reply) << reply->dump();
        break;
      case Outcome::Result:
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->contains("result")) << reply->dump();
        break;
      case Outcome::Error:
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        EXPECT_NE(reply->at("error").value("description", "").find(c.errorText), std::string::npos)
            << reply->dump();
        break;
    }
    ASSERT_TRUE(control::daemonAnswers());
  }
  EXPECT_EQ(::kill(daemon_.pid(), 0), 0);
}

// Each connection that sends nothing holds a request thread until the request time-out: past the
// bound they are closed unread, and requests are answered again once they go.
TEST_F(KivfpdTest, RequestThreadsAreBounded) {
  const auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(daemon_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) {
        return std::stoi(line.substr(8));
      }
    }
    return -1;
  };
  const sockaddr_un address = kp::unixAddress(socketPath().string());
  std::vector<int> idle;
  for (int i = 0; i < 512; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    idle.push_back(fd);
  }
  const auto closedByTheDaemon = [&] {
    std::size_t closed = 0;
    for (const int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      closed += ::poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    return closed;
  };
  EXPECT_TRUE(kiv::test::waitUntil([&] { return closedByTheDaemon() >= idle.size() - 256; }))
      << closedByTheDaemon() << " closed, " << threads() << " threads";
  EXPECT_LE(threads(), 256 + 16);
  for (const int fd : idle) {
    ::close(fd);
  }
  EXPECT_TRUE(kiv::test::waitUntil([] { return control::daemonAnswers(); }));
}

// The records keep the newest calls only, and a long argument by its size.
TEST_F(KivfpdTest, CallRecordsAreBounded) {
  constexpr std::size_t kKept = 512;
  constexpr std::size_t kExtra = 20;
  const auto signal = [](const std::string& argument) {
    return fp::client::call(
        fp::wire::request("signalEnumerator", {{"domainId", "nowhere"}, {"argument", argument}}));
  };
  for (std::size_t i = 0; i < kKept + kExtra; ++i) {
    signal("call " + std::to_string(i));
  }
  const std::string large(fp::wire::kMaxFrameBytes - 200, 'x');
  signal(large);
  signal(std::string(1024, 'y'));

  const auto calls = control::recordedCalls();
  ASSERT_EQ(calls.size(), kKept);
  EXPECT_EQ(calls.front().argument, "call " + std::to_string(kExtra + 2));
  EXPECT_EQ(calls[calls.size() - 3].argument, "call " + std::to_string(kKept + kExtra - 1));
  EXPECT_EQ(calls[calls.size() - 2].argument, "");
  EXPECT_EQ(calls[calls.size() - 2].argumentBytes, large.size());
  EXPECT_EQ(calls.back().argument, std::string(1024, 'y'));
  EXPECT_EQ(calls.back().argumentBytes, 1024u);
}

// A client that asks and never reads its answer holds the daemon's thread and the answer only for
// the request time-out (30 s), not for good.
TEST_F(KivfpdTest, AnAnswerThatIsNeverReadIsDroppedAfterTheTimeOut) {
  for (int i = 0; i < 512; ++i) {
    fp::client::call(fp::wire::request("signalEnumerator",
                                       {{"domainId", "nowhere"}, {"argument", std::string(1024, 'r')}}));
  }
  const int fd = kiv::test::rawConnect(socketPath().string());
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = frameOf(R"({"op":"ctl.records","app":"reader"})");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // Far more than fits in the socket's buffers: the daemon's send blocks until it gives up.
  pollfd hangUp{fd, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&hangUp, 1, 45000), 1) << "the daemon still holds the connection after 45 s";
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_GE(received.size(), 4u);
  const auto length = static_cast<std::size_t>(static_cast<unsigned char>(received[0])) << 24 |
                      static_cast<std::size_t>(static_cast<unsigned char>(received[1])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(received[2])) << 8 |
                      static_cast<unsigned char>(received[3]);
  EXPECT_LT(received.size(), length + 4) << "the whole answer fitted: the test proves nothing";
  EXPECT_TRUE(control::daemonAnswers());
}

// Item files are reached below the domain's folder without following links.
TEST_F(KivfpdTest, SetItemDoesNotFollowLinksOutOfTheDomainFolder) {
  control::registerProvider(control::callerApplication());
  fp::Domain domain;
  domain.identifier = "links";
  domain.displayName = "Links";
  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& e) { added.set_value(e); });
  ASSERT_EQ(added.get_future().get(), std::nullopt);
  const fs::path folder = control::domains().at(0).folder;

  kiv::test::TempDir outside;
  std::ofstream(outside / "kept.txt") << "kept";
  fs::create_directory_symlink(outside.path(), folder / "out");
  fs::create_symlink(outside / "kept.txt", folder / "link.txt");
  fs::create_directory(folder / "sub");
  fs::create_directory_symlink(outside.path(), folder / "sub" / "deeper");

  for (const char* path : {"out/new.txt", "out/kept.txt", "link.txt", "sub/deeper/new.txt", "out"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(runKivfpd({"ctl", "set-item", "links", "1", path, "--content", "changed"}).status, 1);
  }
  EXPECT_EQ(kiv::test::readFile(outside / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
  EXPECT_TRUE(control::items("links").empty());

  // Folders that are really below it are made and used.
  EXPECT_EQ(runKivfpd({"ctl", "set-item", "links", "2", "sub/new/file.txt", "--content", "hi"}).status, 0);
  EXPECT_EQ(kiv::test::readFile(folder / "sub" / "new" / "file.txt"), "hi");

  // An item whose path came to pass through a link is neither read nor emptied by an eviction.
  EXPECT_EQ(runKivfpd({"ctl", "set-item", "links", "3", "moved/file.txt", "--content", "mine"}).status, 0);
  fs::remove_all(folder / "moved");
  fs::create_directory_symlink(outside.path(), folder / "moved");
  std::ofstream(outside / "file.txt") << "theirs";
  auto manager = fp::Manager::forDomain(domain);
  ASSERT_TRUE(manager);
  std::promise<std::optional<fp::Error>> evicted;
  manager->evictItem("3", [&](const std::optional<fp::Error>& e) { evicted.set_value(e); });
  const auto error = evicted.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, fp::code::kFileWriteInvalidFileName) << error->description;
  EXPECT_EQ(kiv::test::readFile(outside / "file.txt"), "theirs");
}

// Starts `body` in a forked child running as nobody; returns its exit status. The child must stay
// with system calls: the parent has threads.
int runAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(KivfpdTest, DaemonClosesOnAClientOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  // Only the peer check stands between the other user and the daemon now.
  ASSERT_EQ(::chmod(daemon_.runtimeFolder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  const std::string path = socketPath().string();
  const std::string frame = fp::wire::encodeFrame(fp::wire::request("ping"));
  // 0: the daemon closed the connection without an answer.
  const int status = runAsNobody([&]() -> int {
    const int fd = kiv::test::rawConnect(path.c_str());
    if (fd < 0) {
      return 2;
    }
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      return 3;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) > 0 ? 4 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(control::daemonAnswers());
}

TEST_F(KivfpdTest, ClientRefusesADaemonOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener as another user";
  }
  kiv::test::TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path folder = top / "run";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const std::string path = (folder / "kivfpd.sock").string();
  const sockaddr_un address = [&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
  }();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  // The impostor: listens as nobody, reports whether a client sent it anything.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(120);
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(121);
    }
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) {
      ::_exit(122);
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, 20000) <= 0) {
      ::_exit(3);
    }
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 4 : 0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  kiv::test::ScopedEnv runtime("XDG_RUNTIME_DIR", folder.string());
  std::promise<std::optional<fp::Error>> listed;
  fp::Manager::getDomains(
      [&](const std::vector<fp::Domain>&, const std::optional<fp::Error>& e) { listed.set_value(e); });
  const auto error = listed.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, fp::code::kConnectionInvalid);
  EXPECT_NE(error->description.find("peer refused"), std::string::npos) << error->description;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the request reached the impostor";
}

}  // namespace
