// The extension's client and server transports over real sockets in a temporary group
// container: the generated SyncToShell client and processor stand for both ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExt/clientipc.h"
#include "FileProviderExt/ipcutils.h"
#include "FileProviderExt/thriftservice.h"
#include "SyncToShell.h"
#include "platform/dispatch/semaphore.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

using namespace std::chrono_literals;
namespace kl = kiv::platform::kivlogger;
// Upper bound for waits that should end much sooner; reaching it means the test has failed.
constexpr auto kTimeout = 20s;
constexpr const char* kDisplayName = "Kiv Drive";

// Every log text, for the lines the transports promise.
class LogLines {
 public:
  LogLines() {
    // The observer captures this and may run on any thread that logs, hence the mutex around the
    // lines.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // The observer must go before the lines and the mutex do, or a later log call would use a
  // destroyed object.
  ~LogLines() { kl::KivLoggerSetObserver(nullptr); }
  // Matches the whole text, and counts from the start of the test, since the lines are never
  // cleared.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  int countStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& line) { return line.starts_with(prefix); }));
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Stands for the shell's end of the connection: records the request ids it gets and can hold calls
// at a gate so that a test can look at them in flight.
class Handler : public kiv::SyncToShellIf {
 public:
  void returnSearch(const int32_t requestId, const kiv::ResolvedSearchResults&) override {
    // Counted before the gate, so a test can see that a call has arrived while it is still held.
    const int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    // The wait runs on a copy of the pointer with the mutex released; held across the wait, it
    // would block searches and setGate until the gate opened.
    if (auto g = gateToWait()) {
      g->wait();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the method returns, so once a client's call has come back its id is in the
    // list.
    searches_.push_back(requestId);
    --inFlight;
  }
  void returnEnsureItemExistsForSearch(const int64_t, const int32_t) override {}
  void returnThumbnail(const std::string&, const kiv::FileInfo&, const int64_t,
                       const kiv::ThumbnailResponse&) override {}

  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  // The test and the server's connection thread meet only through the socket, which a race
  // detector cannot see: everything they share is behind the mutex.
  void setGate(std::shared_future<void> g) {
    std::lock_guard<std::mutex> lock(mutex);
    gate = std::make_shared<std::shared_future<void>>(std::move(g));
  }
  // Null until a test sets a gate, and calls then pass straight through. An opened gate stays
  // ready and holds nobody afterwards.
  std::shared_ptr<std::shared_future<void>> gateToWait() {
    std::lock_guard<std::mutex> lock(mutex);
    return gate;
  }
  std::vector<int32_t> searches() {
    std::lock_guard<std::mutex> lock(mutex);
    return searches_;
  }

 private:
  std::mutex mutex;
  std::shared_ptr<std::shared_future<void>> gate;
  std::vector<int32_t> searches_;
};

class Delegate : public ClientIPCDelegate {
 public:
  void streamEnded() override {
    // Stored before the signal: a test that has waited on the semaphore can then read the vector
    // without a lock.
    threads.push_back(std::this_thread::get_id());
    ended.signal();
  }
  std::vector<std::thread::id> threads;
  kp::dispatch::Semaphore ended;
};

using ShellClient = ClientIPC<kiv::SyncToShellClient>;

class TransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThriftService> startService(std::shared_ptr<Handler> handler) {
    return ThriftService::start(kEngineToFpe, kDisplayName,
                                std::make_shared<kiv::SyncToShellProcessor>(std::move(handler)));
  }
  // The client gets only a weak pointer, so a test that expects streamEnded must keep its delegate
  // alive itself. With the default there is no delegate to tell.
  std::unique_ptr<ShellClient> connect(std::weak_ptr<ClientIPCDelegate> delegate = {}) {
    return std::make_unique<ShellClient>("test.ShellClient", std::move(delegate), kEngineToFpe, kDisplayName,
                                         true);
  }
  // Must agree with the path the service derives from kEngineToFpe; the raw-server tests bind this
  // file themselves so that the client finds them.
  std::filesystem::path socketFile() const { return container_.path() / ".Kiv_EngineToFpe"; }

  static constexpr const char* kEngineToFpe = "EngineToFpe";
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Reads container_, so it has to be declared after it. Destruction runs in reverse, and the
  // variable is restored before the directory goes.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  LogLines log_;
};

// Covers the normal path: the socket's type and mode, calls with and without a result, and two
// callers sharing one client.
TEST_F(TransportTest, CallsReachTheServerOverAnOwnerOnlySocketInTheGroupContainer) {
  auto handler = std::make_shared<Handler>();
  auto service = startService(handler);
  ASSERT_TRUE(service);
  struct stat st {};
  ASSERT_EQ(::stat(socketFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = connect();
  ASSERT_TRUE(client->connected());
  EXPECT_TRUE(client->initializedClient());
  EXPECT_EQ(log_.count("Socket is ready"), 1);
  client->performWithWrappedClient(
      [](kiv::SyncToShellClient& c) { c.returnSearch(7, kiv::ResolvedSearchResults()); });
  // The value returned by the callback comes back through the wrapper, here 42.
  EXPECT_EQ(client->performWithWrappedClient([](kiv::SyncToShellClient& c) {
    c.returnSearch(8, kiv::ResolvedSearchResults());
    return 42;
  }),
            42);
  EXPECT_THAT(handler->searches(), ::testing::ElementsAre(7, 8));

  // Two callers: the second call starts only once the first has returned.
  std::promise<void> open;
  // Set before either caller starts, or a call could slip through without being held.
  handler->setGate(open.get_future().share());
  auto first = std::async(std::launch::async, [&] {
    client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(1, {}); });
  });
  auto second = std::async(std::launch::async, [&] {
    client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(2, {}); });
  });
  // One call now waits at the gate. Either caller may be the first, so the ids are not checked
  // again, only how many calls were inside the handler at once.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return handler->inFlight.load() == 1; }));
  open.set_value();
  first.get();
  second.get();
  // A second call entering while the first was held would have raised this to 2.
  EXPECT_EQ(handler->maxInFlight.load(), 1);

  client->shutdown();
  EXPECT_FALSE(client->initializedClient());
  service->stop();
}

TEST_F(TransportTest, RepliesReachTheirCallersWhileTheClientWatchesTheSocket) {
  // Every reply also wakes the client's watch of the socket between calls; a watch that took
  // reply bytes would leave its call waiting for ever, so the calls run where they can be
  // abandoned: stopping the server ends a waiting call.
  auto handler = std::make_shared<Handler>();
  auto service = startService(handler);
  auto delegate = std::make_shared<Delegate>();
  auto client = connect(delegate);
  ASSERT_TRUE(client->connected());
  constexpr int kCallers = 3;
  constexpr int kCalls = 300;
  std::vector<std::future<void>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Each caller has its own range of ids: caller 2 sends 600 to 899, and the three together
        // send 900.
        client->performWithWrappedClient(
            [&](kiv::SyncToShellClient& shell) { shell.returnSearch(c * kCalls + i, {}); });
      }
    }));
  }
  bool allReturned = true;
  for (auto& caller : callers) {
    // After the first timeout the remaining callers are not waited for, so a hang costs one
    // timeout and not three.
    allReturned = allReturned && caller.wait_for(kTimeout) == std::future_status::ready;
  }
  if (!allReturned) {
    service->stop();
  }
  for (auto& caller : callers) {
    // Rethrows what a caller met, so calls ended by the stop above show up as failures here.
    EXPECT_NO_THROW(caller.get());
  }
  ASSERT_TRUE(allReturned);
  EXPECT_EQ(handler->searches().size(), static_cast<std::size_t>(kCallers * kCalls));
  // Checked before the shutdown, while the connection is still meant to be up: no reply may have
  // been taken for an end or an error of the stream.
  EXPECT_EQ(log_.count("Stream end encountered") + log_.countStartingWith("Stream error occurred: "), 0);
  EXPECT_FALSE(delegate->ended.waitFor(0ms));
  client->shutdown();
  service->stop();
}

// No service is started, so nothing listens on the socket. The client object still exists and
// answers each call with an error instead of blocking.
TEST_F(TransportTest, WithoutAPeerTheClientFailsEveryCallWithServerUnreachable) {
  auto client = connect();
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(client->initializedClient());
  EXPECT_EQ(log_.count("Unable to connect IPC client to server."), 1);
  EXPECT_EQ(log_.count("Couldn't start IPC client test.ShellClient; thread will exit now"), 1);
  try {
    client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(1, {}); });
    // Reached only when the call returned normally; an exception of another type leaves the try
    // block and fails the test too.
    ADD_FAILURE() << "no error";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), "NSFileProviderErrorDomain");
    // The file provider domain's code for an unreachable server.
    EXPECT_EQ(e.code(), -1004);
    EXPECT_TRUE(e.userInfo().empty());
  }
  EXPECT_EQ(log_.count("Thread no longer available"), 1);
  EXPECT_EQ(log_.count("Result unset"), 1);
  client->shutdown();
  EXPECT_EQ(log_.count("No run loop"), 1);
}

TEST_F(TransportTest, StopAndShutdownRightAfterTheStartEndTheirThreads) {
  auto handler = std::make_shared<Handler>();
  // Repeated to meet different timings between start and stop. Each round uses the same socket
  // path, so a start succeeds only when the previous server has let go of it.
  for (int i = 0; i < 20; ++i) {
    auto service = startService(handler);
    ASSERT_TRUE(service);
    auto client = connect();
    client->shutdown();
    service->stop();
  }
  // Once shut down, calls fail at once instead of waiting; a second shutdown or stop does nothing.
  const std::string again = "Already shutting down, ignoring";
  // The loop has already logged this line: each service was stopped by hand and then again by its
  // destructor. Only the increase from here on counts.
  const int before = log_.count(again);
  auto service = startService(handler);
  auto client = connect();
  client->shutdown();
  client->shutdown();
  EXPECT_EQ(log_.count(again), before + 1);
  EXPECT_THROW(client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(1, {}); }),
               FpeError);
  service->stop();
  service->stop();
  // One more than after the client's second shutdown, from the second stop; the first stop does
  // the work and does not log it.
  EXPECT_EQ(log_.count(again), before + 2);
}

TEST_F(TransportTest, AStaleSocketIsReplacedAndALiveOneLeftToItsServer) {
  // A socket file nobody listens on, as a crashed run leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketFile().c_str());
    // Binding creates the file, and closing the descriptor does not remove it, which leaves the
    // stale socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto handler = std::make_shared<Handler>();
  auto service = startService(handler);
  ASSERT_TRUE(service);
  // The first service still listens, so the second start returns nullptr. The call below shows
  // that the refused start left the first one's socket in place.
  EXPECT_FALSE(startService(handler));
  EXPECT_TRUE(log_.contains("Failed to create server."));
  auto client = connect();
  client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(3, {}); });
  EXPECT_THAT(handler->searches(), ::testing::ElementsAre(3));
  client->shutdown();
  service->stop();
}

// Stopping the server ends the connection while the client is idle, so the news must come from its
// watch of the socket and not from a failing call.
TEST_F(TransportTest, APeerThatGoesAwayIsToldOnceOffTheClientThread) {
  auto handler = std::make_shared<Handler>();
  auto service = startService(handler);
  auto delegate = std::make_shared<Delegate>();
  auto client = connect(delegate);
  ASSERT_TRUE(client->connected());
  service->stop();
  ASSERT_TRUE(delegate->ended.waitFor(kTimeout));
  // The wait above used up the one signal; a second within this time would mean the delegate was
  // told twice.
  EXPECT_FALSE(delegate->ended.waitFor(100ms));
  // A server that closes with our bytes unread resets the connection instead of ending it.
  EXPECT_EQ(log_.count("Stream end encountered") + log_.countStartingWith("Stream error occurred: "), 1);
  ASSERT_EQ(delegate->threads.size(), 1u);
  // The client stays as it was until its owner shuts it down; calls then fail on the socket.
  EXPECT_TRUE(client->connected());
  // Any exception type will do: the failure comes from the socket, not from a client that was shut
  // down.
  EXPECT_THROW(client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(4, {}); }),
               std::exception);
  client->shutdown();
}

TEST_F(TransportTest, UnsolicitedBytesBetweenCallsAreDropped) {
  // A raw server that accepts, sends what no call asked for, then hangs up.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketFile().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto delegate = std::make_shared<Delegate>();
  auto client = connect(delegate);
  ASSERT_TRUE(client->connected());
  // The connection already waits in the listener's queue, so connecting first and accepting
  // afterwards works on a single thread.
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string junk(1500, 'j');
  ASSERT_EQ(::write(peer, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(peer);
  // The end of the stream must still be noticed after the 1500 stray bytes, and reported once.
  ASSERT_TRUE(delegate->ended.waitFor(kTimeout));
  EXPECT_FALSE(delegate->ended.waitFor(100ms));
  client->shutdown();
  ::close(listener);
}

TEST_F(TransportTest, BytesSentBeforeACallAreNotTakenForItsReply) {
  // A raw server that sends what no call asked for while the client is idle, then serves one call.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketFile().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto client = connect();
  ASSERT_TRUE(client->connected());
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string junk(700, 'j');
  // Written before the call begins, so these bytes lie ahead of the real reply in the stream; read
  // as its start, they would break the call.
  ASSERT_EQ(::write(peer, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  auto handler = std::make_shared<Handler>();
  auto served = std::async(std::launch::async, [&] {
    // The Thrift socket takes over the descriptor and closes it when destroyed, so the test closes
    // only the listener.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(peer);
    auto transport = ipc::createTransportFactory()->getTransport(socket);
    auto protocol = ipc::createProtocolFactory()->getProtocol(transport);
    // Handles a single request and returns, which lets the future finish after the one call below.
    kiv::SyncToShellProcessor(handler).process(protocol, protocol, nullptr);
  });
  client->performWithWrappedClient([](kiv::SyncToShellClient& c) { c.returnSearch(5, {}); });
  // Rethrows a failure on the server's side before the recorded ids are checked.
  served.get();
  EXPECT_THAT(handler->searches(), ::testing::ElementsAre(5));
  client->shutdown();
  ::close(listener);
}

}  // namespace
}  // namespace kiv::extension
