/*
 * Tests the worker's order of execution, its end by exit signal or destruction, and what a
 * throwing task does to the engine. Most tests hold the worker inside a Gate task while they queue
 * more work, which makes the content of the next batch certain. They then open the gate and wait
 * for a log line, a journal entry or the exit signal instead of sleeping. Results are read after
 * that event or after the worker has been joined.
 */
#include "tarnel/runtime/taskexecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {
namespace {

using test::LogCapture;

KIV_DECLARE_EXCEPTION(TaskFailure, BaseException);
// Caught as std::runtime_error by value it would lose its own type, which the rethrow test below
// would notice.
struct DerivedRuntimeError : std::runtime_error {
  DerivedRuntimeError() : std::runtime_error("derived") {}
};

// Records what ran, from whichever thread.
struct Journal {
  // Entry and thread id are added under one lock, so equal indexes in the two vectors belong to
  // the same task.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy, so the caller can compare it while the worker goes on adding.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::thread::id> threads;
};

// Pushes a task that blocks the worker until released, so that later pushes form one batch.
struct Gate {
  // Returns only once the worker is inside the blocking task. That task has then left the queue,
  // and whatever is pushed before open() waits for the next batch. The task uses this object, so
  // the gate must outlive its wait.
  explicit Gate(TaskExecutor& executor) {
    executor.pushTask([this] {
      entered.set_value();
      released.get_future().wait();
    });
    entered.get_future().wait();
  }
  // Call it once: a promise takes only one value. Without it the worker stays blocked and the
  // executor's join cannot finish, since a std future wait is no boost interruption point.
  void open() { released.set_value(); }
  std::promise<void> entered;
  std::promise<void> released;
};

// Runs on the worker once everything pushed earlier has run.
void drain(TaskExecutor& executor) {
  std::promise<void> done;
  executor.pushTask([&] { done.set_value(); });
  // Tasks run in push order, so a ready future proves that the earlier ones are finished.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(TaskExecutorTest, RunsTasksInPushOrderOnOneOtherThread) {
  ExitSignal signal;
  Journal journal;
  TaskExecutor executor("Ordered", signal);
  Gate gate(executor);
  executor.pushTask([&] {
    journal.add("A");
    // Pushed while A runs, after the batch of A, B and C was taken, so D has to wait for the next
    // batch and comes last.
    executor.pushTask([&] { journal.add("D"); });
  });
  executor.pushTask([&] { journal.add("B"); });
  executor.pushTask([&] { journal.add("C"); });
  gate.open();
  // The fourth entry is the last one, so the worker no longer writes to the journal and its
  // threads can be read below without the lock.
  ASSERT_TRUE(test::waitUntil([&] { return journal.snapshot().size() == 4; }));

  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"A", "B", "C", "D"}));
  for (const auto& id : journal.threads) {
    EXPECT_EQ(id, journal.threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(TaskExecutorTest, TasksWaitingWhenTheExitFiresNeverRun) {
  LogCapture log;
  ExitSignal signal;
  Journal journal;
  TaskExecutor executor("Exiting", signal);
  Gate gate(executor);
  executor.pushTask([&] { journal.add("queued 1"); });
  executor.pushTask([&] { journal.add("queued 2"); });
  // Fired while the worker is still in the gate's task, with two tasks in the queue; a third is
  // pushed afterwards to cover a push that comes too late.
  signal("test", boost::none);
  executor.pushTask([&] { journal.add("after exit"); });
  gate.open();

  // The gate's wait does not react to the interruption, so it takes effect at the interruption
  // point right after that task, before the next batch is taken.
  ASSERT_TRUE(log.waitFor("Exiting thread was interrupted and will exit"));
  // Joins the worker, so the journal can no longer change when it is checked.
  executor.stop(true);
  EXPECT_TRUE(journal.snapshot().empty());
}

TEST(TaskExecutorTest, ExecutorMadeAfterTheExitNeverRunsATask) {
  LogCapture log;
  ExitSignal signal;
  // The exit fires before the executor exists, so the worker must give up at its registration step
  // and never reach the queue.
  signal("early", boost::none);
  std::atomic<bool> ran{false};
  {
    TaskExecutor executor("Late", signal);
    // This push is still accepted; the task stays in the queue and is destroyed with the executor.
    executor.pushTask([&] { ran = true; });
    ASSERT_TRUE(log.waitFor("Late thread was interrupted and will exit"));
  }
  EXPECT_FALSE(ran);
  const int starting = log.find("Starting Late thread");
  const int beforeRegistration = log.find("Exit signal requested before Late thread was registered");
  const int detected = log.find("Late thread detected exit signal before running work");
  // The order of the first two lines is left open; both only have to come before the detection. A
  // missing detection line fails too, as its index would be below theirs.
  ASSERT_GE(beforeRegistration, 0);
  ASSERT_GE(starting, 0);
  EXPECT_LT(beforeRegistration, detected);
  EXPECT_LT(starting, detected);
}

TEST(TaskExecutorTest, DestroyingAnIdleExecutorInterruptsAndJoinsIt) {
  LogCapture log;
  ExitSignal signal;
  {
    TaskExecutor executor("Idle", signal);
    // Makes sure that the worker is past its start-up and has run a task, so the destructor meets
    // it with an empty queue.
    drain(executor);
  }
  const int destructed = log.find("Idle task executor is being destructed");
  const int interrupted = log.find("Idle thread was interrupted and will exit");
  ASSERT_GE(destructed, 0);
  EXPECT_LT(destructed, interrupted);
  // Destroying one executor must not look like an engine exit to the other users of the signal.
  EXPECT_FALSE(signal.isExitTriggered());
}

TEST(TaskExecutorTest, AFailureDuringShutdownEndsOnlyTheWorker) {
  LogCapture log;
  ExitSignal signal;
  std::atomic<bool> laterRan{false};
  TaskExecutor executor("Closing", signal);
  Gate gate(executor);
  // The task fires the exit on the worker itself and throws before the next interruption point, so
  // the failure reaches the handler with the exit already triggered.
  executor.pushTask([&] {
    signal("shutdown", boost::none);
    throw std::runtime_error("late failure");
  });
  executor.pushTask([&] { laterRan = true; });
  gate.open();

  ASSERT_TRUE(log.waitFor("Closing thread error during shutdown: "));
  EXPECT_FALSE(laterRan);
  // The signal was fired without an exception, and the late failure must not be stored in it
  // afterwards.
  EXPECT_NO_THROW(signal.throwExceptionIfSet());
}

// A task failure before the exit ends the engine: error record, the report on standard
// error, and the exit signal fired with the failure so that the entry exits non-zero.
TEST(TaskExecutorTest, AFailureBeforeTheExitEndsTheEngineWithTheError) {
  // Each case pairs a failing task with a check that the exit signal rethrows the failure with its
  // exact type.
  struct Case {
    const char* name;
    std::function<void()> task;
    std::function<void(const ExitSignal&)> expectRethrown;
  };
  // The empty function in the last case fails only when the worker calls it, with
  // std::bad_function_call.
  const std::vector<Case> cases = {
      {"Throwing", [] { KIV_THROW(TaskFailure() << exceptionExceptionMessage("boom")); },
       [](const ExitSignal& s) { EXPECT_THROW(s.throwExceptionIfSet(), TaskFailure); }},
      // Neither thrown with a location nor of a standard type that boost copies exactly.
      {"Plain", [] { throw TaskFailure(); },
       [](const ExitSignal& s) { EXPECT_THROW(s.throwExceptionIfSet(), TaskFailure); }},
      {"Derived", [] { throw DerivedRuntimeError(); },
       [](const ExitSignal& s) { EXPECT_THROW(s.throwExceptionIfSet(), DerivedRuntimeError); }},
      {"Empty", std::function<void()>(),
       [](const ExitSignal& s) { EXPECT_THROW(s.throwExceptionIfSet(), std::bad_function_call); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ExitSignal signal;
    // Becomes ready when the signal fires, which lets the test wait for the end of the engine
    // without polling.
    auto exited = std::make_shared<boost::promise<void>>();
    signal.connect(exited);
    std::atomic<bool> laterRan{false};

    ::testing::internal::CaptureStderr();
    {
      TaskExecutor executor(c.name, signal);
      // The gate puts the failing task and the one after it into the same batch, so laterRan shows
      // that the rest of a batch is dropped.
      Gate gate(executor);
      // pushTask takes an rvalue and the case is const, so a copy is passed.
      executor.pushTask(std::function<void()>(c.task));
      executor.pushTask([&] { laterRan = true; });
      gate.open();
      // The executor is destroyed right after this, which joins the worker, so its report is
      // complete before the captured text is read.
      ASSERT_EQ(exited->get_future().wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    }
    const std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(laterRan);
    c.expectRethrown(signal);
    EXPECT_NE(stderrText.find("ERROR: "), std::string::npos) << stderrText;
    EXPECT_NE(stderrText.find(std::string(" in thread: ") + c.name), std::string::npos) << stderrText;
    const int error = log.find(std::string(c.name) + " thread had an unexpected error: ");
    // The index is used to look up the record below, so a missing line must end the test here.
    ASSERT_GE(error, 0);
    EXPECT_EQ(log.records()[error].level, logging::Level::error);
  }
}

// What the entry sees: the process ends with a failure status and the report, not with 0.
TEST(TaskExecutorDeathTest, AFailingTaskEndsTheProcessWithAReport) {
  // This style runs the test binary afresh for the child, which suits a program that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto program = [] {
    ExitSignal signal;
    auto exited = std::make_shared<boost::promise<void>>();
    signal.connect(exited);
    {
      TaskExecutor executor("Fatal", signal);
      executor.pushTask([] { throw std::runtime_error("task failed"); });
      exited->get_future().wait();
      // Joined here, as the engine joins its threads before the entry returns: exiting while
      // the worker still runs the exit signal's other slots would tear the log down under it.
    }
    try {
      // Rethrows the task's failure on the main thread, as the signal carries it across from the
      // worker.
      signal.throwExceptionIfSet();
    } catch (...) {
      // A status of its own tells the rethrown failure from a normal end with 0 and from most
      // other ways to die.
      std::exit(3);
    }
    std::exit(0);
  };
  EXPECT_EXIT(program(), ::testing::ExitedWithCode(3), "ERROR: .*task failed.* in thread: Fatal");
}

}  // namespace
}  // namespace kiv
