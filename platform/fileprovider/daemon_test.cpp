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

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/protocol.h"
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
  const std::string program = kiv::test::builtProgram("kivfpd").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start kivfpd";
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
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
