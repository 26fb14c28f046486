/*
 * Runs the client against a listener in the same process, with a hand-driven clock in place of
 * real waiting. FakeService records what reaches it and answers at once or when released, while
 * the fixture collects the log. The tests compare completions, recorded calls, cancelled timers
 * and log counts; the count of "connecting" lines shows whether a connection was reused. A test
 * that expects replies has to call startService before its first request. Without root the tests
 * are skipped.
 */
#include "shared/IPC/mac/auserviceclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/foundation/socket.h"
#include "platform/foundation/uniquefd.h"
#include "platform/kivlogger/kivlogger.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

namespace kl = kiv::platform::kivlogger;
using kiv::test::kWaitTimeout;

// The client's clock in the test's hand: it records what was scheduled and runs it when told.
class ManualTimer final : public AUServiceTimer {
 public:
  // The flag is shared with the cancel function, so a copied Entry still shows a cancel that comes
  // later.
  struct Entry {
    double seconds;
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  // Runs nothing by itself. Cancelling just sets the flag and the entry stays in the list, so a
  // test can look at it afterwards.
  Cancel schedule(double seconds, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back({seconds, std::move(task), cancelled});
    return [cancelled] { *cancelled = true; };
  }
  Entry last() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs at least one scheduled request, since back() on an empty vector is undefined.
    return entries_.back();
  }
  // Runs the last scheduled task, as its time would.
  void fireLast() {
    // last() returns a copy and has released the lock by now, so the task may schedule again
    // without deadlock.
    const Entry entry = last();
    if (!*entry.cancelled) {
      entry.task();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The daemon's side in this process: answers at once, or holds the replies while `hold` is set.
class FakeService final : public AUServiceProtocol {
 public:
  // Echoes the hints as the found paths and reports user data when there are any: no hints give an
  // empty list and false, one hint gives that path and true. This lets a test see that the
  // arguments arrived.
  void detectCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                              DetectionReply reply) override {
    seen("detect " + std::to_string(target) + " " + std::to_string(hints.size()));
    answer([reply, hints] { reply(hints, !hints.empty()); });
  }
  // Always answers success with 3 items removed; the hints are not recorded.
  void performCleanupForTarget(AUCleanupTarget target, std::vector<std::string>,
                               CleanupReply reply) override {
    seen("perform " + std::to_string(target));
    answer([reply] { reply(true, 3); });
  }
  void updateOnQuitWithReply(Reply reply) override { acknowledge("updateOnQuit", std::move(reply)); }
  void clearUpdateInfoWithReply(Reply reply) override { acknowledge("clearUpdateInfo", std::move(reply)); }
  void expectSilentUpdateWithReply(Reply reply) override {
    acknowledge("expectSilentUpdate", std::move(reply));
  }
  void clearIsKivUIRunningWithReply(Reply reply) override {
    acknowledge("clearIsKivUIRunning", std::move(reply));
  }

  // Atomic because the test's thread sets it while a call may be reading it on another.
  std::atomic<bool> hold{false};
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Sends the held replies.
  void release() {
    // The list is swapped out under the lock and run outside it, so a reply that leads to another
    // call on this object cannot deadlock.
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& reply : held) {
      reply();
    }
  }
  // Lets a test wait until a request has really reached the service before it fires the time-out.
  std::size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

 private:
  void seen(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // The call is recorded before it is answered, so once a completion has been seen its call is in
  // calls().
  void acknowledge(const char* name, Reply reply) {
    seen(name);
    answer([reply] { reply(); });
  }
  // Without hold, the reply is sent before the protocol method returns.
  void answer(std::function<void()> reply) {
    if (hold) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(reply));
      return;
    }
    reply();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::function<void()>> held_;
};

class AUServiceClientTest : public ::testing::Test {
 protected:
  AUServiceClientTest() {
    // Log lines can come from other threads, hence the lock around the list.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.emplace_back(text);
    });
  }
  ~AUServiceClientTest() override {
    // The observer captures this, so it is replaced before the members it writes to are destroyed.
    kl::KivLoggerSetObserver({});
    if (listener_) {
      listener_->invalidate();
    }
  }
  void SetUp() override {
    if (::geteuid() != 0) {
      // A skip in SetUp keeps the test's body from running.
      GTEST_SKIP() << "the service listens as root";
    }
  }

  // With accept false the delegate turns callers down, though their connections are recorded all
  // the same. A second call replaces the listener, as a restarted daemon would.
  void startService(bool accept = true) {
    listener_ = kp::xpc::Listener::machService(AUServiceMachServiceName);
    listener_->setDelegate([this, accept](const kp::xpc::ConnectionPtr& connection) {
      connection->setExportedInterface(AUServiceProtocol::interface());
      // Connections export the same service_, so its list of calls carries on across a restart.
      connection->setExportedObject(exportAUService(service_));
      // logMutex_ guards accepted_ as well as the log.
      std::lock_guard<std::mutex> lock(logMutex_);
      accepted_.push_back(connection);
      return accept;
    });
    listener_->resume();
  }
  // Counts lines equal to the whole text.
  std::size_t logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), text));
  }
  // For lines whose tail varies: rfind from position 0 can match at the start of the line and
  // nowhere else.
  std::size_t loggedStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }

  // Waits for the one completion of a request and checks that no second one follows.
  template <typename T>
  struct Outcomes {
    std::mutex mutex;
    std::vector<T> seen;
    void add(T value) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(value));
    }
    std::size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size();
    }
    // Waits for the first value, then expects exactly one at that moment; a later duplicate has to
    // be caught with count(). If none came, the expectations fail and a default T is returned, so
    // front() is not called on an empty vector.
    T only() {
      EXPECT_TRUE(kiv::test::waitUntil([&] { return count() >= 1; }));
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(seen.size(), 1u);
      return seen.empty() ? T{} : seen.front();
    }
  };

  kiv::test::ScopedHome home_;
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<kp::xpc::Listener> listener_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::vector<kp::xpc::ConnectionPtr> accepted_;
};

using Acknowledged = std::optional<AUServiceError>;

// Sends four requests of different shapes over one client and compares the values that come back
// with what FakeService makes of the arguments.
TEST_F(AUServiceClientTest, RepliesReachTheCallerUnchangedAndCancelTheirTimeOut) {
  startService();
  AUServiceClient client(AUServiceMachServiceName, timer_);
  Outcomes<AUServiceResult<AUCleanupDetection>> detected;
  client.detectCleanup(AUCleanupTargetKivSync, {}, [&](auto result) { detected.add(std::move(result)); });
  EXPECT_EQ(detected.only(), (AUServiceResult<AUCleanupDetection>{AUCleanupDetection{{}, false}}));
  EXPECT_EQ(logged("AUServiceClient - sending detectCleanup(1)"), 1u);
  // Can be checked without waiting: the client cancels the timer before it runs the completion
  // that only() waited for.
  EXPECT_TRUE(*timer_->last().cancelled);

  Outcomes<AUServiceResult<AUCleanupDetection>> withHints;
  // Target 7 shows that the client passes the number on without checking it.
  client.detectCleanup(7, {"/Applications/Kiv Sync.app"},
                       [&](auto result) { withHints.add(std::move(result)); });
  EXPECT_EQ(withHints.only(),
            (AUServiceResult<AUCleanupDetection>{AUCleanupDetection{{"/Applications/Kiv Sync.app"}, true}}));
  Outcomes<AUServiceResult<AUCleanupOutcome>> performed;
  client.performCleanup(AUCleanupTargetKivSync, {}, [&](auto result) { performed.add(std::move(result)); });
  EXPECT_EQ(performed.only(), (AUServiceResult<AUCleanupOutcome>{AUCleanupOutcome{true, 3}}));
  Outcomes<Acknowledged> acknowledged;
  client.updateOnQuit([&](Acknowledged error) { acknowledged.add(error); });
  EXPECT_EQ(acknowledged.only(), std::nullopt);
  // The number after the target is the count of hints: none in the first request, one in the
  // second.
  EXPECT_EQ(service_->calls(),
            (std::vector<std::string>{"detect 1 0", "detect 7 1", "perform 1", "updateOnQuit"}));
  // Four requests but a single "connecting" line, so the later ones reused the first connection.
  EXPECT_EQ(logged("AUServiceClient - connecting to com.kiv.desktop.autoupdater.xpc"), 1u)
      << "one connection";
}

// Each request ends once, at its own fixed time-out when nothing answers; what comes later is
// dropped, though the daemon may still act on it.
TEST_F(AUServiceClientTest, EachRequestTimesOutOnceAtItsFixedTime) {
  startService();
  AUServiceClient client(AUServiceMachServiceName, timer_);
  service_->hold = true;
  using Start = std::function<void(AUServiceClient&, std::function<void(bool timedOut)>)>;
  // Wraps an acknowledging method so that done gets true for a time-out alone; a reply (nullopt)
  // or another kind of error gives false.
  const auto ack = [](void (AUServiceClient::*method)(AUServiceClient::Acknowledgement)) -> Start {
    return [method](AUServiceClient& c, std::function<void(bool)> done) {
      (c.*
       method)([done](Acknowledged error) { done(error && error->kind == AUServiceError::Kind::timedOut); });
    };
  };
  // The seconds are written out instead of taken from the client's constants, so changing a
  // constant makes this test fail.
  const struct {
    std::string name;
    double seconds;
    Start start;
  } cases[] = {
      {"updateOnQuit", 8.0, ack(&AUServiceClient::updateOnQuit)},
      {"clearUpdateInfo", 30.0, ack(&AUServiceClient::clearUpdateInfo)},
      {"expectSilentUpdate", 30.0, ack(&AUServiceClient::expectSilentUpdate)},
      {"clearIsKivUIRunning", 30.0, ack(&AUServiceClient::clearIsKivUIRunning)},
      {"detectCleanup(1)", 120.0,
       [](AUServiceClient& c, std::function<void(bool)> done) {
         c.detectCleanup(1, {}, [done](auto result) {
           done(std::holds_alternative<AUServiceError>(result) &&
                std::get<AUServiceError>(result).kind == AUServiceError::Kind::timedOut);
         });
       }},
      {"performCleanup(1)", 600.0,
       [](AUServiceClient& c, std::function<void(bool)> done) {
         c.performCleanup(1, {}, [done](auto result) {
           done(std::holds_alternative<AUServiceError>(result) &&
                std::get<AUServiceError>(result).kind == AUServiceError::Kind::timedOut);
         });
       }},
  };
  std::size_t held = 0;
  for (const auto& c : cases) {
    Outcomes<bool> outcomes;
    c.start(client, [&](bool timedOut) { outcomes.add(timedOut); });
    // The request must have reached the service first; otherwise there would be no held reply to
    // arrive late. held is 0 at the top of each round, so this waits for one.
    ASSERT_TRUE(kiv::test::waitUntil([&] { return service_->heldCount() == held + 1; })) << c.name;
    ++held;
    EXPECT_EQ(timer_->last().seconds, c.seconds) << c.name;
    EXPECT_EQ(outcomes.count(), 0u) << c.name << " waits for its time";
    // The task runs on this thread, so the completion has been recorded when fireLast returns.
    timer_->fireLast();
    EXPECT_TRUE(outcomes.only()) << c.name;
    std::ostringstream line;
    // Matches the client's own number format, as in "updateOnQuit timed out after 8.0 seconds".
    line << "AUServiceClient - " << c.name << " timed out after " << std::fixed << std::setprecision(1)
         << c.seconds << " seconds; the Autoupdater may still act on it";
    EXPECT_EQ(logged(line.str()), 1u) << line.str();
    // The late reply finds the request closed.
    service_->release();
    held = 0;
    Outcomes<Acknowledged> next;
    service_->hold = false;
    // A full round trip on the same client gives a wrongly accepted late reply time to show up
    // before the count is checked again. It also shows that a time-out leaves the client usable.
    client.clearUpdateInfo([&](Acknowledged error) { next.add(error); });
    EXPECT_EQ(next.only(), std::nullopt);
    // Holds replies again for the next case.
    service_->hold = true;
    EXPECT_EQ(outcomes.count(), 1u) << c.name;
  }
}

// Takes one client through three failures in turn: nothing listening, a socket with the wrong
// owner, and a listener that refuses. Each must end in one unavailable error.
TEST_F(AUServiceClientTest, AnUnreachableOrRefusingServiceEndsUnavailableOnce) {
  AUServiceClient client(AUServiceMachServiceName, timer_);
  const auto ask = [&] {
    Outcomes<Acknowledged> outcomes;
    client.updateOnQuit([&](Acknowledged error) { outcomes.add(error); });
    const Acknowledged error = outcomes.only();
    // A failed request has to stop its clock too, or the time-out task would stay scheduled.
    EXPECT_TRUE(*timer_->last().cancelled);
    return error;
  };
  // No daemon.
  Acknowledged error = ask();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AUServiceError::Kind::unavailable);
  // An underlying error means the failure came through the proxy's error handler; the branch
  // without a proxy leaves it empty.
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->code, kp::xpc::kConnectionInvalid);
  // Compares just the start of the line, since a description may follow the code.
  EXPECT_EQ(
      loggedStarting("AUServiceClient - updateOnQuit failed: Error Domain=NSCocoaErrorDomain Code=4099"), 1u);

  // A socket at the service's path that root does not own: a squatter, never the daemon.
  const std::string path = kp::sysPath("/var/run/kiv-xpc/com.kiv.desktop.autoupdater.xpc").string();
  // bind does not create missing directories.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kp::UniqueFd squatter(::socket(AF_UNIX, SOCK_STREAM, 0));
  const sockaddr_un address = kp::unixAddress(path);
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter.get(), 4), 0);
  // Done after bind, which creates the socket file. Giving the file to another user takes root.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Asks twice: the first failure must not change how the next request ends.
  ASSERT_TRUE(ask());
  EXPECT_EQ(ask()->kind, AUServiceError::Kind::unavailable);

  // A daemon that refuses the caller at connection.
  ::unlink(path.c_str());
  // The squatter's path has been unlinked above, since a socket cannot be bound to a path that
  // exists.
  startService(false);
  error = ask();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AUServiceError::Kind::unavailable);
  // Across all the requests, no protocol method reached the service.
  EXPECT_TRUE(service_->calls().empty());
}

// Cuts both the listener and the accepted connection, so the client loses its stored connection
// between two requests.
TEST_F(AUServiceClientTest, AfterTheDaemonRestartsTheNextRequestConnectsAfresh) {
  startService();
  AUServiceClient client(AUServiceMachServiceName, timer_);
  Outcomes<Acknowledged> first;
  client.clearUpdateInfo([&](Acknowledged error) { first.add(error); });
  EXPECT_EQ(first.only(), std::nullopt);
  // The daemon goes away with its connections, and comes back.
  listener_->invalidate();
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    // Closing the listener is not relied on to end connections it already accepted, so they are
    // closed one by one.
    for (auto& connection : accepted_) {
      connection->invalidate();
    }
  }
  // Waits until the client has noticed the loss; a request sent earlier could still go to the old
  // connection.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return logged("AUServiceClient - connection interrupted") == 1; }));
  startService();
  Outcomes<Acknowledged> second;
  client.clearUpdateInfo([&](Acknowledged error) { second.add(error); });
  EXPECT_EQ(second.only(), std::nullopt);
  // One line for each life of the daemon: the second request did not reuse the lost connection.
  EXPECT_EQ(logged("AUServiceClient - connecting to com.kiv.desktop.autoupdater.xpc"), 2u);
}

}  // namespace
}  // namespace kiv::ipc
