/*
 * Runs notification retries over a real notification center in a temporary home. A test starts a
 * retry on its own thread's run loop, pumps that loop until the completion has filled an Outcome,
 * then compares it with what a second center or the log saw. Answers from another process come
 * from Responder, which executes this same program again and talks back over a pipe. The loop runs
 * only inside runUntil and runFor, so timers and completions make no progress between those calls.
 */
#include "shared/IPC/kqnotificationretry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kivlogger/kivlogger.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

namespace dn = kiv::platform::distnotify;
namespace kl = kiv::platform::kivlogger;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A user other than the one running the tests. Switching to it needs the privilege to do so;
// without that the child exits with 126 and Responder's wait for "ready" fails.
constexpr uid_t kNobody = 65534;
constexpr const char* kResponderEnv = "KIV_TEST_RETRY_RESPONDER";

// Counts the notifications of one name that reach a center.
struct Counter {
  // Atomic, so that a test can read it while the observer adds to it on another thread.
  std::atomic<int> count{0};
  dn::Center::Observer observer() {
    return [this](const dn::Notification&) { ++count; };
  }
};

// What the completion handler saw. Later calls overwrite the earlier values, so `calls` is what
// shows a completion that ran twice.
struct Outcome {
  int calls = 0;
  bool timedOut = false;
  std::optional<dn::Notification> response;
  bool onLoop = false;
  Clock::time_point at;
};

// The responder of another process: this test program run again with only this test, as the given
// user. It answers the k-th copy of the message (and each one after) with the response name.
class Responder {
 public:
  // Returns once the child observes `name`, so a test's first post cannot come too early to be
  // counted. If the child dies before that, the pipe ends and the expectation below fails instead
  // of hanging.
  Responder(const std::string& name, const std::string& response, int k, uid_t uid) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // For example "com.kiv.test.ping|com.kiv.test.ping.ack|3"; neither name may contain a '|'.
    const std::string spec = name + "|" + response + "|" + std::to_string(k);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The group goes first: once the user has been given up, the process may no longer change
      // its group.
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::setenv(kResponderEnv, spec.c_str(), 1);
      // The filter picks the one responder test, which gtest would still pass over without the
      // flag for disabled tests.
      const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=KQNotificationRetryResponder.DISABLED_Run", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, the child's exit ends the stream and a read returns 0
    // rather than blocking.
    out_ = out[0];
    // It prints "ready" once it observes.
    EXPECT_NE(readUntil("ready"), std::string::npos);
  }
  ~Responder() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  // What it printed up to `word`, or npos when it ended first.
  std::size_t readUntil(const std::string& word) {
    char buffer[256];
    // Searches all text so far, so a word split over two reads is found, and one that came earlier
    // is found without reading again.
    while (text_.find(word) == std::string::npos) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        return std::string::npos;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_.find(word);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

class KQNotificationRetryTest : public ::testing::Test {
 protected:
  KQNotificationRetryTest() {
    // Another user's responder must reach the shared folder, as on a machine.
    ::chmod(home_.platformRoot().c_str(), 0755);
    folder_ = dn::Center::defaultFolder();
    // The observer captures the fixture, so the destructor removes it before the members go. The
    // lock is needed because a retry can be started, and log, on another thread.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.emplace_back(text);
    });
  }
  ~KQNotificationRetryTest() override { kl::KivLoggerSetObserver({}); }

  KQNotificationRetry::Context context() { return {&center_, loop_}; }

  // Runs the test thread's loop until `done` holds or the time is up.
  bool runUntil(const std::function<bool()>& done, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    // The check runs on the loop itself, every 5 ms, so `done` may touch what handlers write there
    // without a lock. The repeating timer also wakes a loop that has nothing else to do, which
    // lets the deadline take effect.
    const auto check = loop_->addTimer(5ms, true, [&] {
      if (done() || Clock::now() > deadline) {
        loop_->stop();
      }
    });
    loop_->run();
    loop_->removeSource(check);
    return done();
  }
  // Runs the loop for a while, to see that nothing more happens.
  void runFor(Clock::duration d) {
    const auto end = Clock::now() + d;
    // The extra second is a backstop; the condition itself ends the run after `d`.
    runUntil([&] { return Clock::now() >= end; }, d + 1s);
  }

  // Keeps a reference to `outcome`, which must therefore outlive the retry.
  KQNotificationRetry::Handler record(Outcome& outcome) {
    return [this, &outcome](const std::shared_ptr<KQNotificationRetry>&, bool timedOut,
                            const std::optional<dn::Notification>& response) {
      ++outcome.calls;
      outcome.timedOut = timedOut;
      outcome.response = response;
      outcome.onLoop = loop_->isCurrent();
      outcome.at = Clock::now();
    };
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }

  // Declared first because center_ takes its default folder during construction, and that folder
  // has to lie under this home.
  kiv::test::ScopedHome home_;
  std::filesystem::path folder_;
  dn::Center center_{dn::Center::defaultFolder()};
  std::shared_ptr<kp::dispatch::RunLoop> loop_ = kp::dispatch::RunLoop::current();
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

// Not a test: the body of the responder process above (without the fixture, whose new platform
// root would be another folder).
TEST(KQNotificationRetryResponder, DISABLED_Run) {
  const char* spec = std::getenv(kResponderEnv);
  ASSERT_NE(spec, nullptr);
  const std::string text(spec);
  // With "com.kiv.test.ping|com.kiv.test.ping.ack|3" the bars are at 17 and 39: the name is the
  // first 17 characters, the response the 21 from 18 on, and k is 3.
  const auto bar1 = text.find('|');
  const auto bar2 = text.find('|', bar1 + 1);
  const std::string name = text.substr(0, bar1);
  const std::string response = text.substr(bar1 + 1, bar2 - bar1 - 1);
  const int k = std::stoi(text.substr(bar2 + 1));
  dn::Center center(dn::Center::defaultFolder());
  Counter seen;
  center.addObserver(name, nullptr, seen.observer());
  // Printed after the observer is in place, since the parent starts posting on this word. Output
  // to a pipe is buffered, hence the flush.
  std::printf("ready\n");
  std::fflush(stdout);
  // Ended by the test, or after a while when the test is gone.
  int answered = 0;
  for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
    // With k = 3, counts 1 and 2 pass in silence and 3 is answered; the second condition keeps the
    // same count from being answered on each pass.
    if (seen.count.load() >= k && seen.count.load() > answered) {
      answered = seen.count.load();
      center.post(response, std::nullopt, dn::kDeliverImmediately | dn::kPostToAllSessions);
      center.flush();
      std::printf("answered %d\n", answered);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(2ms);
  }
}

TEST_F(KQNotificationRetryTest, AnotherProcessAnsweringTheKthPostEndsTheRetryThere) {
  constexpr int k = 3;
  Responder responder("com.kiv.test.ping", "com.kiv.test.ping.ack", k, ::geteuid());
  dn::Center watcher(folder_);
  Counter posts;
  watcher.addObserver("com.kiv.test.ping", nullptr, posts.observer());

  Outcome outcome;
  const auto started = Clock::now();
  auto retry =
      KQNotificationRetry::postNotificationName(context(), "com.kiv.test.ping", kp::Dict{{"version", "2.0"}},
                                                true, "com.kiv.test.ping.ack", record(outcome), 0.5, 5);
  EXPECT_EQ(retry->options(), 3u);
  ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
  EXPECT_FALSE(outcome.timedOut);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->name, "com.kiv.test.ping.ack");
  EXPECT_NE(outcome.response->senderPid, ::getpid());
  EXPECT_TRUE(outcome.onLoop);
  // Three posts make a count of 2: the first post is not a retry. They go out at about 0, 0.5 and
  // 1.0 seconds, hence the lower bound of two waits below.
  EXPECT_EQ(retry->retryCount(), static_cast<std::uint64_t>(k - 1));
  EXPECT_GE(outcome.at - started, 2 * 500ms);

  // Longer than the 0.5 second wait, so a fourth post would have shown up.
  runFor(800ms);  // no post after the answer, and the completion ran once
  EXPECT_EQ(posts.count.load(), k);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(KQNotificationRetryTest, AnAnswerFromAnotherUserIsIgnored) {
  Responder responder("com.kiv.test.ping", "com.kiv.test.ping.ack", 1, kNobody);
  Outcome outcome;
  auto retry = KQNotificationRetry::postNotificationName(context(), "com.kiv.test.ping", std::nullopt, true,
                                                         "com.kiv.test.ping.ack", record(outcome), 0.3, 2);
  ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
  // Proves that the timeout came from ignoring an answer, not from the lack of one.
  EXPECT_NE(responder.readUntil("answered"), std::string::npos) << "the other user did answer";
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_FALSE(outcome.response);
}

TEST_F(KQNotificationRetryTest, UnansweredMessagesArePostedNTimesWSecondsApart) {
  struct Case {
    std::uint64_t posts;
    double wait;
  };
  for (const Case c : {Case{1, 0.1}, Case{3, 0.15}}) {
    SCOPED_TRACE(c.posts);
    dn::Center watcher(folder_);
    Counter seen;
    watcher.addObserver("com.kiv.test.unanswered", nullptr, seen.observer());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Otherwise the first "timed out" line found below could belong to the case before.
      logs_.clear();
    }
    Outcome outcome;
    const auto started = Clock::now();
    // The returned pointer is dropped, so this also requires a retry to live until its completion
    // without the caller holding it.
    KQNotificationRetry::postNotificationName(context(), "com.kiv.test.unanswered", std::nullopt, false,
                                              "com.kiv.test.unanswered.ack", record(outcome), c.wait,
                                              c.posts);
    ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
    EXPECT_TRUE(outcome.timedOut);
    // The wait after the last post counts too: 3 posts of 0.15 seconds take at least 0.45.
    EXPECT_GE(outcome.at - started, std::chrono::duration<double>(c.wait * static_cast<double>(c.posts)));
    // The watcher may hear of the last post later than the completion runs.
    ASSERT_TRUE(kiv::test::waitUntil([&] { return seen.count.load() == static_cast<int>(c.posts); }));
    const auto lines = logs();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("timed out") != std::string::npos;
    });
    ASSERT_NE(first, lines.end());
    EXPECT_NE(first->find("timed out _retryCount=0"), std::string::npos) << *first;
  }
}

TEST_F(KQNotificationRetryTest, OneResponseCompletesEveryRetryWaitingForItThroughTheManager) {
  KQNotificationRetryManager manager(context());
  Outcome a;
  Outcome b;
  // Started from another thread: the posts wait for the loop.
  std::thread([&] {
    // The references to `a` and `b` are fine on this thread, as it is joined before either goes
    // out of scope.
    manager.postNotificationName("com.kiv.test.first", std::nullopt, true, "com.kiv.test.shared.ack",
                                 record(a), 5.0, 3);
    manager.postNotificationName("com.kiv.test.second", std::nullopt, true, "com.kiv.test.shared.ack",
                                 record(b), 5.0, 3);
  }).join();
  // The loop has not run yet, so a retry counts as active from the call on, not from its first
  // post.
  EXPECT_EQ(manager.activeCount(), 2u);
  dn::Center other(folder_);
  other.post("com.kiv.test.shared.ack");
  // Three waits of 5 seconds outlast runUntil's 10, so running out of posts cannot satisfy this
  // condition.
  ASSERT_TRUE(runUntil([&] { return a.calls > 0 && b.calls > 0; }));
  EXPECT_FALSE(a.timedOut || b.timedOut);
  EXPECT_TRUE(a.onLoop && b.onLoop);
  EXPECT_EQ(manager.activeCount(), 0u);
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KQNotificationRetry::post: posting on background thread"),
            lines.end());
}

}  // namespace
}  // namespace kiv::ipc
