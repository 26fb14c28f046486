#include "platform/xpc/xpc.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/xpc/message.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::xpc {
namespace {

using kiv::test::kWaitTimeout;

// Answers "echo:" with its arguments, keeps the replies of "hold:" unanswered, answers "twice:"
// two times; counts every message it sees.
class Echo final : public ExportedObject {
 public:
  void invoke(const std::string& selector, const Arguments& args, Reply reply) override {
    ++calls;
    onQueue = onQueue && queue && queue->isCurrent();
    if (selector == "hold:") {
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(std::move(reply));
      return;
    }
    if (selector == "twice:") {
      reply(args);
      reply({Value("again")});
      return;
    }
    if (reply) {
      reply(args);
    }
  }
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{true};
  dispatch::Queue* queue = nullptr;
  std::mutex mutex;
  std::vector<Reply> held;
};

const Interface kEchoInterface{"Echo", {"echo:", "hold:", "twice:", "drop:"}};

// A listener in a private runtime folder whose delegate exports one Echo on every connection it
// accepts (while `accept` is true) and keeps the accepted connections.
struct Fixture {
  kiv::test::TempDir runtime;
  kiv::test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<ConnectionPtr> accepted;
  std::shared_ptr<Listener> listener = Listener::anonymous();

  Fixture() {
    listener->setDelegate([this](const ConnectionPtr& connection) {
      if (!accept) {
        return false;
      }
      connection->setExportedInterface(kEchoInterface);
      connection->setExportedObject(echo);
      echo->queue = &connection->queue();
      std::lock_guard<std::mutex> lock(mutex);
      accepted.push_back(connection);
      return true;
    });
    listener->resume();
  }
  ~Fixture() { listener->invalidate(); }

  ConnectionPtr connect() {
    auto connection = Connection::toEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(kEchoInterface);
    return connection;
  }
};

struct Outcome {
  std::optional<Arguments> values;
  std::optional<Error> error;
  bool onQueue = false;
};

// Sends and waits for the one answer.
Outcome call(const ConnectionPtr& connection, const std::string& selector, Arguments args) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  connection->send(
      selector, std::move(args),
      [promise, connection](Arguments values) {
        promise->set_value({std::move(values), std::nullopt, connection->queue().isCurrent()});
      },
      [promise, connection](const Error& error) {
        promise->set_value({std::nullopt, error, connection->queue().isCurrent()});
      });
  auto future = promise->get_future();
  EXPECT_EQ(future.wait_for(kWaitTimeout), std::future_status::ready) << selector;
  return future.get();
}

TEST(Xpc, CallsReachTheExportedObjectAndAnswerOnTheQueue) {
  Fixture f;
  const auto connection = f.connect();
  connection->resume();
  const Arguments args{Value("text"), Value(), Value(std::int64_t{-7}), Value(Data{{0, 255}})};
  const Outcome outcome = call(connection, "echo:", args);
  ASSERT_TRUE(outcome.values);
  EXPECT_EQ(*outcome.values, args);  // an absent argument stays absent
  EXPECT_TRUE(outcome.onQueue);
  EXPECT_TRUE(f.echo->onQueue);
  ASSERT_TRUE(connection->peer());
  EXPECT_EQ(connection->peer()->pid, ::getpid());
  // The endpoint lies in the owner-only folder, and the socket is the owner's alone.
  const std::filesystem::path path = f.listener->endpoint().text();
  EXPECT_EQ(path.parent_path(), f.runtime.path() / "kiv-xpc");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A selector outside the remote interface never leaves; one the exported interface lacks is
  // refused by the peer.
  EXPECT_EQ(call(connection, "other:", {}).error->code, kCoderReadCorrupt);
  connection->setRemoteObjectInterface(Interface{"Echo", {"echo:", "missing:"}});
  EXPECT_EQ(call(connection, "missing:", {}).error->code, kCoderReadCorrupt);
  EXPECT_EQ(f.echo->calls, 1);
  connection->invalidate();
}

TEST(Xpc, EachCallGetsOneReply) {
  Fixture f;
  const auto connection = f.connect();
  std::atomic<int> answers{0};
  connection->resume();
  std::promise<void> first;
  connection->send(
      "twice:", {Value("once")}, [&](Arguments) { ++answers; }, [&](const Error&) { ++answers; });
  // Answers come in order: when the next call is answered, a second answer to the first has come
  // and gone.
  EXPECT_TRUE(call(connection, "echo:", {}).values);
  EXPECT_EQ(answers, 1);

  // A reply the object drops unanswered reaches the caller as 4097.
  {
    auto promise = std::make_shared<std::promise<Outcome>>();
    connection->send(
        "hold:", {},
        [promise](Arguments v) {
          promise->set_value({std::move(v), std::nullopt, false});
        },
        [promise](const Error& e) {
          promise->set_value({std::nullopt, e, false});
        });
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      std::lock_guard<std::mutex> lock(f.echo->mutex);
      return !f.echo->held.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(f.echo->mutex);
      f.echo->held.clear();
    }
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(kWaitTimeout), std::future_status::ready);
    const Outcome dropped = future.get();
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->code, kConnectionInterrupted);
  }
  connection->invalidate();
}

TEST(Xpc, LossBeforeTheReplyGives4097AndTheNextCallConnectsAgain) {
  Fixture f;
  const auto connection = f.connect();
  std::atomic<int> interruptions{0};
  std::atomic<int> invalidations{0};
  connection->setInterruptionHandler([&] { ++interruptions; });
  connection->setInvalidationHandler([&] { ++invalidations; });
  connection->resume();
  auto promise = std::make_shared<std::promise<Outcome>>();
  connection->send(
      "hold:", {},
      [promise](Arguments v) {
        promise->set_value({std::move(v), std::nullopt, false});
      },
      [promise, connection](const Error& e) {
        promise->set_value({std::nullopt, e, connection->queue().isCurrent()});
      });
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(f.echo->mutex);
    return !f.echo->held.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    ASSERT_EQ(f.accepted.size(), 1u);
    f.accepted.front()->invalidate();
  }
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(kWaitTimeout), std::future_status::ready);
  const Outcome lost = future.get();
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->domain, kCocoaErrorDomain);
  EXPECT_EQ(lost.error->code, kConnectionInterrupted);
  EXPECT_TRUE(lost.onQueue);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return interruptions == 1; }));

  EXPECT_TRUE(call(connection, "echo:", {}).values);
  EXPECT_EQ(invalidations, 0);
  {
    std::lock_guard<std::mutex> lock(f.echo->mutex);
    f.echo->held.clear();  // their connection is gone: the answers go nowhere
  }
  connection->invalidate();
  connection->invalidate();
  EXPECT_EQ(call(connection, "echo:", {}).error->code, kConnectionInvalid);
  EXPECT_EQ(invalidations, 1);
}

TEST(Xpc, RefusedConnectionsNeverReachTheObject) {
  Fixture f;
  f.accept = false;
  const auto refused = f.connect();
  std::atomic<int> invalidations{0};
  std::atomic<int> interruptions{0};
  refused->setInvalidationHandler([&] { ++invalidations; });
  refused->setInterruptionHandler([&] { ++interruptions; });
  refused->resume();
  const Outcome outcome = call(refused, "echo:", {Value("x")});
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, kConnectionInvalid);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return invalidations == 1; }));
  EXPECT_EQ(interruptions, 0);

  // An endpoint whose listener is gone cannot be reached.
  f.accept = true;
  const auto endpoint = f.listener->endpoint();
  f.listener->invalidate();
  EXPECT_FALSE(std::filesystem::exists(endpoint.text()));
  const auto late = Connection::toEndpoint(endpoint);
  late->resume();
  EXPECT_EQ(call(late, "echo:", {}).error->code, kConnectionInvalid);
  EXPECT_EQ(f.echo->calls, 0);
}

TEST(Xpc, APeerOfAnotherUserOrWithBadFramesIsClosedUnheard) {
  Fixture f;
  const std::string path = f.listener->endpoint().text();
  const std::string call = detail::encodeFrame(detail::Message{detail::kCall, 1, "echo:", {Value("x")}, {}});
  // Each raw peer sends its bytes and sees the connection end: 0 without a word from the
  // listener, 6 after its hello.
  auto rawPeer = [&](uid_t uid, const std::string& bytes) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(2);
      }
      const int fd = kiv::test::rawConnect(path.c_str());
      if (fd < 0) {
        ::_exit(3);
      }
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);  // closed before it could speak
      }
      char c;
      bool heard = false;
      for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {  // a reset: closed with our bytes unread
          ::_exit(heard ? 6 : 0);
        }
        if (n < 0) {
          ::_exit(5);
        }
        heard = true;
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string oversized("\xff\xff\xff\xff", 4);
  const std::string notAPlist = std::string("\0\0\0\4", 4) + "junk";
  EXPECT_EQ(rawPeer(::geteuid(), oversized), 6);
  EXPECT_EQ(rawPeer(::geteuid(), notAPlist), 6);
  if (::geteuid() == 0) {
    // Let the other user reach the socket: only the listener's own check stands in the way.
    std::filesystem::permissions(f.runtime.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(std::filesystem::path(path).parent_path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(path, std::filesystem::perms::all);
    EXPECT_EQ(rawPeer(65534, call), 0);
  }
  // The accepted raw peers never sent a call that could be read.
  EXPECT_EQ(f.echo->calls, 0);
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    EXPECT_EQ(f.accepted.size(), 2u);  // the two of our uid; never the other user's
  }
}

// The pid that a process descriptor names, from its fdinfo; -1 for a process that ended.
pid_t pidOfDescriptor(int pidfd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pid:", 0) == 0) {
      return static_cast<pid_t>(std::stol(line.substr(4)));
    }
  }
  return 0;
}

// A privileged service under a temporary platform root, with the Echo object on every connection;
// records the peers it was shown.
struct ServiceFixture {
  kiv::test::ScopedHome home;
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::mutex mutex;
  std::vector<PeerInfo> peers;
  // The refusals of the connections that ended, in order; kept apart, as a connection may end
  // after the fixture.
  struct Refusals {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
  std::shared_ptr<Listener> listener;
  // When set, each decision waits for it.
  std::shared_future<void> gate;

  void start() {
    listener = Listener::machService("com.kiv.test.service");
    listener->setDelegate([this](const ConnectionPtr& connection) {
      if (gate.valid()) {
        gate.wait();
      }
      connection->setExportedInterface(kEchoInterface);
      connection->setExportedObject(echo);
      const std::weak_ptr<Connection> weak = connection;
      connection->setInvalidationHandler([refusals = refusals, weak] {
        std::lock_guard<std::mutex> lock(refusals->mutex);
        refusals->texts.push_back(weak.lock()->refusal());
      });
      std::lock_guard<std::mutex> lock(mutex);
      peers.push_back(*connection->peer());
      return true;
    });
    listener->resume();
  }
  std::vector<std::string> ended() {
    std::lock_guard<std::mutex> lock(refusals->mutex);
    return std::exchange(refusals->texts, {});
  }
  ~ServiceFixture() {
    if (listener) {
      listener->invalidate();
    }
  }
  std::string path() const { return kp::sysPath("/var/run/kiv-xpc/com.kiv.test.service").string(); }
  static ConnectionPtr connect() {
    auto connection = Connection::toMachService("com.kiv.test.service", true);
    connection->setRemoteObjectInterface(kEchoInterface);
    return connection;
  }
};

TEST(XpcPrivilegedService, EveryUserReachesTheDelegateWithItsProcessDescriptor) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a privileged service listens as root";
  }
  ServiceFixture f;
  f.start();
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(std::filesystem::path(f.path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  const auto connection = ServiceFixture::connect();
  connection->resume();
  EXPECT_TRUE(call(connection, "echo:", {Value("x")}).values);
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    ASSERT_EQ(f.peers.size(), 1u);
    EXPECT_EQ(f.peers[0].pid, ::getpid());
    ASSERT_TRUE(f.peers[0].pidfd);
    EXPECT_EQ(pidOfDescriptor(f.peers[0].pidfd->get()), ::getpid());
  }
  connection->invalidate();

  // Another user: the socket and the folders on the way let it in, and its uid is the kernel's.
  std::filesystem::permissions(kp::sysPath("/"), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int fd = kiv::test::rawConnect(f.path().c_str());
    char c;
    ::_exit(fd >= 0 && ::recv(fd, &c, 1, 0) == 1 ? 0 : 3);  // the listener's hello
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::lock_guard<std::mutex> lock(f.mutex);
  ASSERT_EQ(f.peers.size(), 2u);
  EXPECT_EQ(f.peers[1].uid, 65534u);
  EXPECT_EQ(f.peers[1].pid, child);
}

// The delegate judges the process that connected; the listener takes on the connection only
// what that process wrote after the hello, whoever else holds the socket.
TEST(XpcPrivilegedService, OnlyThePeersOwnBytesAfterTheHelloAreRead) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a privileged service listens as root";
  }
  ServiceFixture f;
  std::promise<void> open;
  f.gate = open.get_future().share();
  f.start();
  const std::string frame = detail::encodeFrame({detail::kCall, 1, "echo:", {Value("x")}, {}});
  // The next message on the socket; none once it closes.
  const auto next = [](int fd) -> std::optional<detail::Message> {
    char head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) {
      return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    std::string payload((std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3], '\0');
    if (::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(payload.size())) {
      return std::nullopt;
    }
    return detail::decodeMessage(payload);
  };
  const struct {
    const char* what;
    bool peerWritesFirst;  // else the peer waits, and the process that shares its socket writes
    const char* refusal;
  } cases[] = {
      {"the peer writes before the hello", true, "the peer wrote before it was admitted"},
      {"another process writes after it", false, " wrote on the connection of pid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    const sockaddr_un address = unixAddress(f.path());
    const int fd = socket.get();
    struct Child {
      pid_t pid;
      ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } peer{::fork()};
    if (peer.pid == 0) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          (c.peerWritesFirst && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)) {
        ::_exit(2);
      }
      (void)!::write(written[1], "1", 1);
      ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(written[0], &byte, 1), 1);
    ::close(written[0]);
    ::close(written[1]);
    if (c.peerWritesFirst) {
      open.set_value();
    } else {
      const auto hello = next(fd);
      ASSERT_TRUE(hello && hello->type == detail::kHello);
      ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    std::optional<detail::Message> answer;
    do {
      answer = next(fd);
    } while (answer && answer->type == detail::kHello);
    EXPECT_FALSE(answer) << "the call was answered";
    std::vector<std::string> ended;
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      ended = f.ended();
      return !ended.empty();
    }));
    EXPECT_NE(ended.back().find(c.refusal), std::string::npos) << ended.back();
  }
  EXPECT_EQ(f.echo->calls, 0);
  // The peer's own call after the hello is answered, as every client of ours sends it.
  const auto connection = ServiceFixture::connect();
  connection->resume();
  EXPECT_TRUE(call(connection, "echo:", {Value("x")}).values);
}

// A Unix path can be squatted where a service name cannot: the client talks only to a root
// listener's socket that root owns in a folder only root may change.
TEST(XpcPrivilegedService, TheClientRefusesASocketThatIsNotRootsAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand the socket to another user";
  }
  ServiceFixture f;
  const std::string path = f.path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  // A squatter's listener: bound here by root, then made another user's file or process.
  const auto squat = [&](bool chownSocket, bool dropListener) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un address = unixAddress(path);
      ::unlink(path.c_str());
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(path.c_str(), 0666) != 0 || (chownSocket && ::chown(path.c_str(), 65534, 65534) != 0) ||
          (dropListener && ::setresuid(65534, 65534, 65534) != 0) || ::listen(fd, 8) != 0) {
        ::_exit(2);
      }
      (void)!::write(ready[1], "1", 1);
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        const std::string hello = detail::encodeFrame(detail::Message{detail::kHello, 0, {}, {}, {}});
        (void)!::send(peer, hello.data(), hello.size(), MSG_NOSIGNAL);
      }
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
  };
  const auto outcome = [&] {
    const auto connection = ServiceFixture::connect();
    auto invalidations = std::make_shared<std::atomic<int>>(0);
    connection->setInvalidationHandler([invalidations] { ++*invalidations; });
    connection->resume();
    const Outcome o = call(connection, "echo:", {});
    if (o.error) {
      EXPECT_TRUE(kiv::test::waitUntil([&] { return *invalidations == 1; }));
    }
    connection->invalidate();
    return o;
  };
  for (const auto& [chownSocket, dropListener] : {std::pair{true, false}, std::pair{false, true}}) {
    const pid_t squatter = squat(chownSocket, dropListener);
    const Outcome o = outcome();
    ASSERT_TRUE(o.error) << chownSocket << dropListener;
    EXPECT_EQ(o.error->code, kConnectionInvalid);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
  }
  // A folder that others may write to could hold anyone's socket.
  f.start();
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0777);
  EXPECT_EQ(outcome().error->code, kConnectionInvalid);
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  EXPECT_TRUE(outcome().values);
  EXPECT_EQ(f.echo->calls, 1);
}

TEST(XpcPrivilegedService, NamesArePlainComponents) {
  kiv::test::ScopedHome home;
  for (const char* name : {"", ".", "..", "a/b", "../x", "name with blank"}) {
    EXPECT_THROW(Connection::toMachService(name, true), std::invalid_argument) << name;
    EXPECT_THROW(Listener::machService(name), std::invalid_argument) << name;
  }
  EXPECT_THROW(Connection::toMachService("com.kiv.test.service", false), std::invalid_argument);
  EXPECT_NO_THROW(Connection::toMachService("com.kiv.desktop.autoupdater.xpc", true));
}

TEST(Xpc, EndpointsAreOnlyAnonymousSocketNames) {
  const std::string hex(32, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"/run/user/1/kiv-xpc/anon." + hex, true},     {"run/kiv-xpc/anon." + hex, false},
      {"/run/kiv-xpc/anon." + hex.substr(1), false}, {"/run/kiv-xpc/anon." + std::string(32, 'G'), false},
      {"/run/kiv-xpc/kivfpd.sock", false},           {"/" + std::string(100, 'x') + "/anon." + hex, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::fromText(c.text).has_value(), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace kiv::platform::xpc
