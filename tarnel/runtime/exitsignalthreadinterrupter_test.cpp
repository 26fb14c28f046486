/*
 * Runs real worker threads against the exit signal in three orders: firing during work, before the
 * worker exists, and after its owner has stopped. Worker plays the owner's part and records in two
 * flags whether its body got past the check-in and whether it was interrupted. The log records
 * show which path delivered the interruption.
 */
#include "tarnel/runtime/exitsignalthreadinterrupter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "shared/logging/logcapture.h"

namespace kiv {
namespace {

using test::LogCapture;

// A worker as the engine's owners run one: started, registered, then its body checks in.
struct Worker {
  Worker(ExitSignal& signal, const std::string& name) : interrupter(signal, name) {}

  void start(const std::function<void()>& work) {
    thread = std::make_shared<ScopedThread>([this, work] {
      try {
        interrupter.waitUntilThreadRegisteredAndThrowIfExitRequested();
        // Set only once the check-in has returned, so a false value proves that the work never
        // began.
        started = true;
        work();
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    // Without this the body would wait in its check-in for ever.
    interrupter.setThread(thread);
  }

  ExitSignalThreadInterrupter interrupter;
  std::shared_ptr<ScopedThread> thread;
  std::atomic<bool> started{false};
  std::atomic<bool> interrupted{false};
};

// Boost's wait is an interruption point, so thread_interrupted ends the loop; a spurious wake-up
// only waits again.
void waitForever() {
  boost::mutex mutex;
  boost::condition_variable cv;
  boost::unique_lock<boost::mutex> lock(mutex);
  for (;;) {
    cv.wait(lock);
  }
}

TEST(ExitSignalThreadInterrupterTest, FiringInterruptsARegisteredThread) {
  LogCapture log;
  ExitSignal signal;
  Worker worker(signal, "Busy");
  worker.start(waitForever);
  // Makes sure the interrupt hits the work itself and not the check-in.
  ASSERT_TRUE(test::waitUntil([&] { return worker.started.load(); }));

  signal("test", boost::none);
  worker.thread->join();
  EXPECT_TRUE(worker.interrupted);
  EXPECT_GE(log.find("Exit signal interrupting Busy thread"), 0);
}

TEST(ExitSignalThreadInterrupterTest, ThreadMadeAfterTheFiringNeverRunsWork) {
  LogCapture log;
  ExitSignal signal;
  signal("early", boost::none);
  Worker worker(signal, "Late");
  worker.start([] {});
  worker.thread->join();

  EXPECT_FALSE(worker.started);
  EXPECT_TRUE(worker.interrupted);
  // The positions prove the order: the slot runs inside the interrupter's constructor, then
  // setThread() interrupts, then the worker notices.
  const int notRegistered = log.find("Exit signal requested before Late thread was registered");
  const int afterRegistration =
      log.find("Exit signal already requested. Interrupting Late thread after registration");
  const int detected = log.find("Late thread detected exit signal before running work");
  ASSERT_GE(notRegistered, 0);
  EXPECT_LT(notRegistered, afterRegistration);
  EXPECT_LT(afterRegistration, detected);
}

TEST(ExitSignalThreadInterrupterTest, AStoppedOwnerIsNotInterruptedByALaterFiring) {
  LogCapture log;
  ExitSignal signal;
  Worker worker(signal, "Stopped");
  worker.start([] {});
  worker.thread->join();
  // The thread object is still alive here, so a slot left connected would find it and log its
  // name.
  worker.interrupter.connection.reset();

  signal("test", boost::none);
  EXPECT_EQ(log.count("Stopped"), 0);
  EXPECT_FALSE(worker.interrupted);
}

}  // namespace
}  // namespace kiv
