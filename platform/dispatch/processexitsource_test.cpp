/*
 * Checks the exit watch against real processes: the status it reports, the thread its handler runs
 * on, and what cancelling guarantees. Handlers pass their results to the test thread through
 * promises and atomics, since they run on the source's own thread. The cancel tests cover a call
 * before the exit, one while the handler runs and one from inside the handler.
 */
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

#include "testing/support/heldprocess.h"
#include "testing/support/testsupport.h"

namespace kp = kiv::platform;

namespace {

using kiv::test::HeldProcess;

// Its handler captures `this`, so it must outlive the source; the tests declare it first, so that
// it is destroyed last.
struct Seen {
  std::promise<int> status;
  std::promise<std::thread::id> thread;
  kp::dispatch::ProcessExitSource::Handler handler() {
    return [this](int s) {
      // Set before the status, so a test that has received the status can read the thread id
      // without waiting.
      thread.set_value(std::this_thread::get_id());
      status.set_value(s);
    };
  }
};

int awaitStatus(Seen& seen) {
  auto future = seen.status.get_future();
  if (future.wait_for(kiv::test::kWaitTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no exit reported";
    return -1;
  }
  return future.get();
}

TEST(ProcessExitSourceTest, ReportsTheRawWaitStatusOfAChild) {
  struct Case {
    const char* name;
    std::function<void(HeldProcess&)> end;
    int status;
  };
  // A normal exit puts the code in the second byte, so exit 3 gives 3 << 8 = 768; a kill leaves
  // the bare signal number in the low bits.
  const Case cases[] = {
      {"exit 3", [](HeldProcess& h) { h.exitWith(3); }, 768},
      {"exit 0", [](HeldProcess& h) { h.exitWith(0); }, 0},
      {"killed", [](HeldProcess& h) { ::kill(h.pid(), SIGKILL); }, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProcess child(true);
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
  HeldProcess other(false);
  Seen seen;
  kp::dispatch::ProcessExitSource source(other.pid(), seen.handler());
  // As a child's raw status this would be 5 << 8 = 1280; the source cannot reap a process that is
  // not its child, so it reports 0.
  other.exitWith(5);
  EXPECT_EQ(awaitStatus(seen), 0);
}

TEST(ProcessExitSourceTest, AProcessAlreadyGoneCountsAsExitedOnAnotherThread) {
  pid_t gone;
  {
    // The child is reaped within this block, so the source made afterwards finds no process to
    // open and reports status 0 without polling.
    HeldProcess child(true);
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
  HeldProcess child(true);
  std::atomic<bool> called{false};
  {
    kp::dispatch::ProcessExitSource source(child.pid(), [&](int) { called = true; });
    source.cancel();
    child.exitWith(0);
    // A cancelled source does not reap, so the child is still there for this waitpid to collect.
    ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
  }
  EXPECT_FALSE(called);
}

TEST(ProcessExitSourceTest, CancelWaitsOutARunningHandlerAndMayBeCalledFromIt) {
  HeldProcess child(true);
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

  // Cancels from a second thread, because the call blocks until the handler returns. The flag is
  // read right after cancel(), so true shows that the handler had finished by then.
  auto cancelled = std::async(std::launch::async, [&] {
    source->cancel();
    return handlerDone.load();
  });
  // Still waiting for the handler; a wrong cancel would have returned by now.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelled.get());

  HeldProcess second(true);
  // The handler's thread outlives the wait below, so it holds its own share of the promise.
  auto selfCancelled = std::make_shared<std::promise<void>>();
  std::promise<void> assigned;
  std::shared_future<void> isAssigned = assigned.get_future().share();
  std::unique_ptr<kp::dispatch::ProcessExitSource> self;
  auto cancelItself = [&self, isAssigned, selfCancelled](int) {
    // The handler reads `self` on another thread; this wait makes sure the assignment has happened
    // first.
    isAssigned.wait();
    // Called on the source's own thread, this detaches that thread and returns instead of waiting
    // for the handler, which would be waiting for itself.
    self->cancel();
    selfCancelled->set_value();
  };
  self = std::make_unique<kp::dispatch::ProcessExitSource>(second.pid(), cancelItself);
  assigned.set_value();
  second.exitWith(0);
  EXPECT_EQ(selfCancelled->get_future().wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
}

TEST(ProcessExitSourceTest, RefusesProcessIdsThatNameNoSingleProcess) {
  for (pid_t pid : {0, -1, -1234}) {
    EXPECT_THROW(kp::dispatch::ProcessExitSource(pid, [](int) {}), std::invalid_argument) << pid;
  }
}

}  // namespace
