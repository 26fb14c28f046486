/*
 * Runs the process watchers against real forked processes whose exit the test controls. A held
 * process reports its pid over one pipe, then blocks on a second one until a code arrives. Its
 * exit reaches the watcher, which runs a callback or fires the exit signal, and promises carry
 * that event back to the test thread. The pid must be known before a watcher is made.
 */
#include "tarnel/process/processwatcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <future>
#include <stdexcept>

#include "shared/logging/logcapture.h"
#include "tarnel/exitsignal/exitsignal.h"

namespace kiv {
namespace {

using testing::LogCapture;

// A process that stays until the test gives it an exit code: our child, or the child of a
// short-lived child (as the sync application is not the engine's child).
class HeldProcess {
 public:
  explicit HeldProcess(bool ourChild) {
    int hold[2];
    int report[2];
    if (::pipe(hold) != 0 || ::pipe(report) != 0) {
      throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    // The child drops its copy of the write end of `hold`; otherwise its own copy would keep the
    // read below from ever seeing end of file.
    if (child == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      // The middle process exits at once and its child carries on. If this fork fails it exits
      // too, and the constructor's read finds no pid.
      if (!ourChild && ::fork() != 0) {
        ::_exit(0);
      }
      const pid_t self = ::getpid();
      if (::write(report[1], &self, sizeof self) != sizeof self) {
        ::_exit(1);
      }
      int code = 0;
      ::_exit(::read(hold[0], &code, sizeof code) == sizeof code ? code : 0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    // Blocks until the held process has started. A process that dies first closes the last write
    // end, so the read returns 0 and this throws.
    if (::read(report[0], &pid_, sizeof pid_) != sizeof pid_) {
      throw std::runtime_error("no pid");
    }
    ::close(report[0]);
    hold_ = hold[1];
    // Reaps only the middle process; a direct child is left for the watcher or the test to reap.
    if (!ourChild) {
      ::waitpid(child, nullptr, 0);
    }
  }
  // End of file on the pipe releases a process that got no code; it exits with 0.
  ~HeldProcess() { ::close(hold_); }

  int pid() const { return pid_; }
  void exitWith(int code) {
    if (::write(hold_, &code, sizeof code) != sizeof code) {
      throw std::runtime_error("write");
    }
  }

 private:
  pid_t pid_ = 0;
  int hold_ = -1;
};

TEST(ProcessWatcherTest, ExitOfTheWatchedProcessFiresTheExitSignal) {
  LogCapture log;
  HeldProcess syncApp(false);
  ExitSignal signal;
  auto exited = std::make_shared<boost::promise<void>>();
  // Connected before the watcher starts, so that an early exit cannot be missed.
  signal.connect(exited);
  {
    ProcessWatcher watcher(syncApp.pid(), signal);
    syncApp.exitWith(0);
    ASSERT_EQ(exited->get_future().wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
  }
  const std::string pid = std::to_string(syncApp.pid());
  const int started = log.find("Started watching process with pid: " + pid);
  const int died = log.find("Process with pid: " + pid + " died with exit code: 0, triggering exit signal");
  const int fired = log.find("Exit signal triggered for reason: Engine Process Exit");
  ASSERT_GE(started, 0);
  EXPECT_LT(started, died);
  EXPECT_LT(died, fired);
  EXPECT_NO_THROW(signal.throwExceptionIfSet());
}

TEST(ProcessWatcherTest, CallbackGetsTheRawWaitStatusOfAChild) {
  HeldProcess child(true);
  // Declared before the watcher, so it outlives the callback that refers to it.
  std::promise<int> status;
  ProcessWatcherBase watcher(child.pid(), [&](int s) { status.set_value(s); });
  child.exitWith(3);
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The wait status keeps the exit code in its second byte: 3 * 256 = 768.
  EXPECT_EQ(future.get(), 768);
}

TEST(ProcessWatcherTest, WatcherDestroyedBeforeTheExitFiresNothing) {
  LogCapture log;
  HeldProcess child(true);
  ExitSignal signal;
  { ProcessWatcher watcher(child.pid(), signal); }
  child.exitWith(0);
  // Proves that the exit has happened before the signal is checked.
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());

  EXPECT_FALSE(signal.isExitTriggered());
  const std::string pid = std::to_string(child.pid());
  // Just the start and disposal lines carry the pid; a report of the death would be a third.
  EXPECT_EQ(log.count(pid), 2);
  EXPECT_GE(log.find("Started watching process with pid: " + pid), 0);
  EXPECT_GE(log.find("Process " + pid + " Watcher is being disposed."), 0);
}

TEST(ProcessWatcherTest, DestructionWaitsForARunningCallback) {
  HeldProcess child(true);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> callbackDone{false};
  auto watcher = std::make_unique<ProcessWatcherBase>(child.pid(), [&](int) {
    entered.set_value();
    release.get_future().wait();
    callbackDone = true;
  });
  child.exitWith(0);
  entered.get_future().wait();

  auto destroyed = std::async(std::launch::async, [&] {
    watcher.reset();
    return callbackDone.load();
  });
  // EXPECT goes on after a failure, so the callback is still released while the locals it refers
  // to exist.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(destroyed.get());
}

}  // namespace
}  // namespace kiv
