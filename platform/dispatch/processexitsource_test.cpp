#include "platform/dispatch/processexitsource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kp = kiv::platform;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// A process that stays until released; the test owns the pipe that holds it.
class Held {
 public:
  // As our child, or as the child of a short-lived child (then not ours).
  explicit Held(bool ourChild) {
    int hold[2];
    int report[2];
    if (::pipe(hold) != 0 || ::pipe(report) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      if (!ourChild && ::fork() != 0) {
        ::_exit(0);
      }
      pid_t self = ::getpid();
      if (::write(report[1], &self, sizeof self) != sizeof self) {
        ::_exit(1);
      }
      int code = 0;
      // Reads the exit code, or waits to be killed.
      ::_exit(::read(hold[0], &code, sizeof code) == sizeof code ? code : 0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    if (::read(report[0], &pid_, sizeof pid_) != sizeof pid_) {
      throw std::runtime_error("no pid");
    }
    ::close(report[0]);
    hold_ = hold[1];
    if (!ourChild) {
      ::waitpid(child, nullptr, 0);
    }
  }
  ~Held() {
    if (hold_ >= 0) {
      ::close(hold_);
    }
  }

  pid_t pid() const { return pid_; }
  void exitWith(int code) {
    if (::write(hold_, &code, sizeof code) != sizeof code) {
      throw std::runtime_error("write");
    }
  }

 private:
  pid_t pid_ = 0;
  int hold_ = -1;
};

struct Seen {
  std::promise<int> status;
  std::promise<std::thread::id> thread;
  kp::dispatch::ProcessExitSource::Handler handler() {
    return [this](int s) {
      thread.set_value(std::this_thread::get_id());
      status.set_value(s);
    };
  }
};

int awaitStatus(Seen& seen) {
  auto future = seen.status.get_future();
  if (future.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no exit reported";
    return -1;
  }
  return future.get();
}

TEST(ProcessExitSourceTest, ReportsTheRawWaitStatusOfAChild) {
  struct Case {
    const char* name;
    std::function<void(Held&)> end;
    int status;
  };
  const Case cases[] = {
      {"exit 3", [](Held& h) { h.exitWith(3); }, 768},
      {"exit 0", [](Held& h) { h.exitWith(0); }, 0},
      {"killed", [](Held& h) { ::kill(h.pid(), SIGKILL); }, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held child(true);
    Seen seen;
    kp::dispatch::ProcessExitSource source(child.pid(), seen.handler());
    c.end(child);
    EXPECT_EQ(awaitStatus(seen), c.status);
    EXPECT_NE(seen.thread.get_future().get(), std::this_thread::get_id());
    // Reaped by the source.
    EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
  }
}

TEST(ProcessExitSourceTest, AProcessThatIsNotOurChildGivesStatusZero) {
  Held other(false);
  Seen seen;
  kp::dispatch::ProcessExitSource source(other.pid(), seen.handler());
  other.exitWith(5);
  EXPECT_EQ(awaitStatus(seen), 0);
}

TEST(ProcessExitSourceTest, AProcessAlreadyGoneCountsAsExitedOnAnotherThread) {
  pid_t gone;
  {
    Held child(true);
    gone = child.pid();
    child.exitWith(0);
    ::waitpid(gone, nullptr, 0);
  }
  Seen seen;
  kp::dispatch::ProcessExitSource source(gone, seen.handler());
  EXPECT_EQ(awaitStatus(seen), 0);
  EXPECT_NE(seen.thread.get_future().get(), std::this_thread::get_id());
}

TEST(ProcessExitSourceTest, CancelledSourceNeverCallsItsHandler) {
  Held child(true);
  std::atomic<bool> called{false};
  {
    kp::dispatch::ProcessExitSource source(child.pid(), [&](int) { called = true; });
    source.cancel();
    child.exitWith(0);
    ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
  }
  EXPECT_FALSE(called);
}

TEST(ProcessExitSourceTest, CancelWaitsOutARunningHandlerAndMayBeCalledFromIt) {
  Held child(true);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> handlerDone{false};
  auto source = std::make_unique<kp::dispatch::ProcessExitSource>(child.pid(), [&](int) {
    entered.set_value();
    release.get_future().wait();
    handlerDone = true;
  });
  child.exitWith(0);
  entered.get_future().wait();

  auto cancelled = std::async(std::launch::async, [&] {
    source->cancel();
    return handlerDone.load();
  });
  // Still waiting for the handler; a wrong cancel would have returned by now.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelled.get());

  Held second(true);
  // The handler's thread outlives the wait below, so it holds its own share of the promise.
  auto selfCancelled = std::make_shared<std::promise<void>>();
  std::promise<void> assigned;
  std::shared_future<void> isAssigned = assigned.get_future().share();
  std::unique_ptr<kp::dispatch::ProcessExitSource> self;
  auto cancelItself = [&self, isAssigned, selfCancelled](int) {
    isAssigned.wait();
    self->cancel();
    selfCancelled->set_value();
  };
  self = std::make_unique<kp::dispatch::ProcessExitSource>(second.pid(), cancelItself);
  assigned.set_value();
  second.exitWith(0);
  EXPECT_EQ(selfCancelled->get_future().wait_for(kTimeout), std::future_status::ready);
}

TEST(ProcessExitSourceTest, RefusesProcessIdsThatNameNoSingleProcess) {
  for (pid_t pid : {0, -1, -1234}) {
    EXPECT_THROW(kp::dispatch::ProcessExitSource(pid, [](int) {}), std::invalid_argument) << pid;
  }
}

}  // namespace
