/*
 * Checks the watchers against processes that exit when a test tells them to. The cases cover the
 * signal and the order of its log lines, the status a callback receives, a watcher destroyed
 * before the exit, and a destructor that must wait. Promises and futures order the steps between
 * the test and the callback.
 */
#include "tarnel/runtime/process/processwatcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <future>
#include <stdexcept>

#include "shared/logging/logcapture.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/heldprocess.h"

namespace kiv {
namespace {

using test::HeldProcess;
using test::LogCapture;

TEST(ProcessWatcherTest, ExitOfTheWatchedProcessFiresTheExitSignal) {
  LogCapture log;
  HeldProcess syncApp(false);
  ExitSignal signal;
  auto exited = std::make_shared<boost::promise<void>>();
  signal.connect(exited);
  {
    ProcessWatcher watcher(syncApp.pid(), signal);
    syncApp.exitWith(0);
    // Waits inside the watcher's scope, because its destructor swaps the callback for an empty one
    // and the signal might then not fire.
    ASSERT_EQ(exited->get_future().wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
  }
  const std::string pid = std::to_string(syncApp.pid());
  const int started = log.find("Started watching process with pid: " + pid);
  const int died = log.find("Process with pid: " + pid + " died with exit code: 0, triggering exit signal");
  const int fired = log.find("Exit signal triggered for reason: Engine Process Exit");
  ASSERT_GE(started, 0);
  // As started is at least 0, a negative position for either later line fails these comparisons
  // too.
  EXPECT_LT(started, died);
  EXPECT_LT(died, fired);
  EXPECT_NO_THROW(signal.throwExceptionIfSet());
}

TEST(ProcessWatcherTest, CallbackGetsTheRawWaitStatusOfAChild) {
  HeldProcess child(true);
  std::promise<int> status;
  ProcessWatcherBase watcher(child.pid(), [&](int s) { status.set_value(s); });
  child.exitWith(3);
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A raw wait status holds the exit code in its second byte: 3 * 256 = 768.
  EXPECT_EQ(future.get(), 768);
}

TEST(ProcessWatcherTest, WatcherDestroyedBeforeTheExitFiresNothing) {
  LogCapture log;
  HeldProcess child(true);
  ExitSignal signal;
  { ProcessWatcher watcher(child.pid(), signal); }
  child.exitWith(0);
  // Once this returns the pid, the exit has already happened, so the checks below do not run ahead
  // of it.
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());

  EXPECT_FALSE(signal.isExitTriggered());
  const std::string pid = std::to_string(child.pid());
  // The start and the disposal account for both lines, which leaves none for an exit.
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
  // Past this point the callback is running, so the destructor cannot replace it first and has to
  // wait for it.
  entered.get_future().wait();

  auto destroyed = std::async(std::launch::async, [&] {
    watcher.reset();
    return callbackDone.load();
  });
  // The callback is still blocked on release, so a destructor that finished within these 100 ms
  // would not have waited.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(destroyed.get());
}

}  // namespace
}  // namespace kiv
