/*
 * Drives the periodic thread with a hand-moved clock, so that runs fall at exact times without
 * real waiting. The fixture's task records the clock time at the start of each run and then calls
 * an optional extra step. A test usually calls makeThread(), then settle() so that the thread is
 * blocked in its wait, then advance(), which moves the clock and settles again before runs() is
 * read. Where a run must overlap other calls, promises hold the task inside it. The last tests
 * cover interval conversion, the real clock and DefaultSystemClock without the fixture.
 */
#include "tarnel/runtime/periodictaskthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {
namespace {

using boost::chrono::milliseconds;
using test::LogCapture;
using test::waitUntil;

KIV_DECLARE_EXCEPTION(PeriodicFailure, BaseException);

// A periodic thread on a manual clock; the task records the clock time of each run.
class PeriodicTaskThreadTest : public ::testing::Test {
 protected:
  PeriodicTaskThreadTest() : start_(clock_.steadyNow()) {}

  void makeThread(std::function<void()> extra = {}, milliseconds interval = milliseconds(500)) {
    thread_ = std::make_unique<PeriodicTaskThread>(
        [this, extra] {
          {
            // The lock ends before the extra step, so runs() can be read while a test holds the
            // task there.
            std::lock_guard<std::mutex> lock(mutex_);
            runs_.push_back(elapsedMs());
          }
          if (extra) {
            extra();
          }
        },
        interval, "Ticker", signal_, clock_);
  }

  std::int64_t elapsedMs() const {
    return boost::chrono::duration_cast<milliseconds>(clock_.steadyNow() - start_).count();
  }

  std::vector<std::int64_t> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

  // Waits until the thread is blocked in a wait begun after `waitsBefore`.
  void settle(std::uint64_t waitsBefore) {
    ASSERT_TRUE(waitUntil([&] { return clock_.blockedWaits() > waitsBefore && clock_.waiters() == 1; }));
  }

  // Moves the clock and waits until the thread has looked at the new time and waits again.
  void advance(std::int64_t ms) {
    // Taken before the clock moves; read afterwards, the count could already include the new wait
    // and settle() would wait for one more.
    const std::uint64_t before = clock_.blockedWaits();
    clock_.advance(milliseconds(ms));
    settle(before);
  }

  ManualSystemClock clock_;
  const boost::chrono::steady_clock::time_point start_;
  ExitSignal signal_;
  std::mutex mutex_;
  std::vector<std::int64_t> runs_;
  // Declared last and so destroyed first: its destructor joins the thread while the clock, signal
  // and vector it uses still exist.
  std::unique_ptr<PeriodicTaskThread> thread_;
};

TEST_F(PeriodicTaskThreadTest, RunsOneIntervalAfterStartThenOneIntervalAfterEachPass) {
  // Each run takes 200 ms of clock time.
  makeThread([this] { clock_.sleepFor(milliseconds(200)); });
  settle(0);
  advance(499);
  EXPECT_TRUE(runs().empty());
  advance(1);
  // The run at 500 moves the clock to 700, where the next interval begins, so this step stops at
  // 1199, one short of the next run.
  advance(499);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{500}));
  advance(1);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{500, 1200}));
}

TEST_F(PeriodicTaskThreadTest, RunNowRunsAtOnceAndTheNextRunComesAnIntervalLater) {
  makeThread();
  thread_->runNow();
  // Without this, settle() could accept the wait that came before the requested run.
  ASSERT_TRUE(waitUntil([&] { return runs().size() == 1; }));
  settle(0);
  advance(499);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{0}));
  advance(1);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{0, 500}));
}

TEST_F(PeriodicTaskThreadTest, RunNowCallsDuringARunGiveOneMoreRun) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  makeThread([&] {
    if (++calls == 1) {
      entered.set_value();
      release.get_future().wait();
    }
  });
  thread_->runNow();
  entered.get_future().wait();
  thread_->runNow();
  thread_->runNow();
  // Read while the first run is still held, so settle() needs a later wait, and that comes only
  // after the second run, since a pending request skips the wait.
  const std::uint64_t waitsBefore = clock_.blockedWaits();
  release.set_value();
  settle(waitsBefore);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(PeriodicTaskThreadTest, UpdateLastRunTimeDuringAWaitPostponesTheRun) {
  makeThread();
  settle(0);
  advance(300);
  // The interval now starts at 300: at 500 the thread finds 800 not reached and sets a new
  // deadline of 1000, where the run comes.
  thread_->updateLastRunTime();
  advance(200);
  EXPECT_TRUE(runs().empty());
  advance(499);
  EXPECT_TRUE(runs().empty());
  advance(1);
  EXPECT_EQ(runs(), (std::vector<std::int64_t>{1000}));
}

TEST_F(PeriodicTaskThreadTest, ExitDuringAWaitEndsTheThreadWithoutARun) {
  LogCapture log;
  makeThread();
  settle(0);
  signal_("test", boost::none);
  // Either message is right: the exit may interrupt the wait, or the loop may see it first.
  ASSERT_TRUE(waitUntil([&] {
    return log.find("Ticker thread was interrupted and will exit") >= 0 ||
           log.find("Ticker thread detected exitsignal and will exit") >= 0;
  }));
  // The clock passes the deadline, so a thread still looping would record a run.
  clock_.advance(milliseconds(5000));
  thread_.reset();
  EXPECT_TRUE(runs().empty());
}

TEST_F(PeriodicTaskThreadTest, ExitDuringARunStopsTheTaskAtItsNextInterruptionPoint) {
  LogCapture log;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> pastSleep{false};
  makeThread([&] {
    entered.set_value();
    // A std::future wait is no Boost interruption point, so the task stays here after the exit and
    // is interrupted only in sleepFor().
    release.get_future().wait();
    clock_.sleepFor(milliseconds(1000));
    pastSleep = true;
  });
  thread_->runNow();
  entered.get_future().wait();
  signal_("test", boost::none);
  release.set_value();
  ASSERT_TRUE(log.waitFor("Ticker thread was interrupted and will exit"));
  thread_.reset();
  EXPECT_FALSE(pastSleep);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PeriodicTaskThreadTest, StoppedThreadRunsNothingAndIsDestroyedOnce) {
  LogCapture log;
  makeThread();
  settle(0);
  thread_->stop();
  // Only the flag is set, as the thread is gone. Destroying the object then calls stop() a second
  // time, which must not log another end.
  thread_->runNow();
  clock_.advance(milliseconds(5000));
  thread_.reset();
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(log.count("Ticker is being destructed"), 1);
  EXPECT_EQ(log.count("Ticker thread was interrupted and will exit"), 1);
}

TEST_F(PeriodicTaskThreadTest, FailureBeforeTheExitEndsTheEngineAndAfterItOnlyTheThread) {
  struct Case {
    bool exitFirst;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.exitFirst ? "after the exit" : "before the exit");
    LogCapture log;
    ExitSignal signal;
    auto exited = std::make_shared<boost::promise<void>>();
    signal.connect(exited);
    std::atomic<int> calls{0};
    ::testing::internal::CaptureStderr();
    {
      PeriodicTaskThread thread(
          [&] {
            ++calls;
            // Fired inside the task, so the exit is set before the exception reaches run(), which
            // then logs it without reporting a thread failure.
            if (c.exitFirst) {
              signal("shutdown", boost::none);
            }
            KIV_THROW(PeriodicFailure() << exceptionExceptionMessage("periodic boom"));
          },
          milliseconds(500), "Failing", signal, clock_);
      thread.runNow();
      ASSERT_TRUE(log.waitFor("Failing thread had an unexpected error: "));
      ASSERT_EQ(exited->get_future().wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
      // The thread has left its loop, so this request must not raise the call count above 1.
      thread.runNow();
    }
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), 1);
    if (c.exitFirst) {
      EXPECT_NO_THROW(signal.throwExceptionIfSet());
      EXPECT_EQ(stderrText.find("in thread: Failing"), std::string::npos) << stderrText;
    } else {
      EXPECT_THROW(signal.throwExceptionIfSet(), PeriodicFailure);
      EXPECT_NE(stderrText.find("ERROR: "), std::string::npos) << stderrText;
      EXPECT_NE(stderrText.find(" in thread: Failing"), std::string::npos) << stderrText;
    }
  }
}

TEST(PeriodicTaskThreadIntervalTest, IntervalsAreConvertedAndOutOfRangeOnesClamped) {
  using Hours = boost::chrono::duration<int, boost::ratio<3600>>;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PeriodicTaskThread>(ExitSignal&, const SystemClock&)> make;
    std::int64_t expectedMs;
    bool warned;
  };
  auto with = [](auto interval) {
    return [interval](ExitSignal& s, const SystemClock& c) {
      return std::make_unique<PeriodicTaskThread>([] {}, interval, "Interval", s, c);
    };
  };
  // The largest count of seconds times 1000 does not fit 64 bits; the conversion in long double
  // keeps it large, so it clamps to the maximum instead of wrapping around.
  const std::vector<Case> cases = {
      {"one hour in hours", with(Hours(1)), 3600000, false},
      {"seconds", with(boost::chrono::seconds(5)), 5000, false},
      {"zero", with(milliseconds(0)), PeriodicTaskThread::kMinimumIntervalMs, true},
      {"negative", with(boost::chrono::seconds(-3)), PeriodicTaskThread::kMinimumIntervalMs, true},
      {"overflowing", with(boost::chrono::seconds(std::numeric_limits<std::int64_t>::max())),
       PeriodicTaskThread::kMaximumIntervalMs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ExitSignal signal;
    ManualSystemClock clock;
    auto thread = c.make(signal, clock);
    EXPECT_EQ(thread->intervalMs(), c.expectedMs);
    ASSERT_TRUE(
        log.waitFor("Starting Interval thread at a " + std::to_string(c.expectedMs) + " ms interval"));
    // The constructor logs the warning on this thread, so it is already there and needs no wait.
    EXPECT_EQ(log.find("Interval thread interval of ") >= 0, c.warned);
  }
}

TEST(PeriodicTaskThreadRealClockTest, RunNowRunsOnTheRealClockAndExitEndsIt) {
  ExitSignal signal;
  std::promise<void> ran;
  // With an interval of an hour, only runNow() can cause the run in time.
  PeriodicTaskThread thread([&] { ran.set_value(); }, boost::chrono::seconds(3600), "Real", signal);
  thread.runNow();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  signal("test", boost::none);
}

TEST(DefaultSystemClockTest, NowIsTheWholeSecondAndSleepForEndsOnInterruption) {
  DefaultSystemClock clock;
  // Read from the same clock as now(): time() reads a coarser one, which may still show the second
  // before at a second's turn.
  const auto wholeSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = wholeSeconds();
  const std::int64_t now = clock.now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, wholeSeconds());

  std::atomic<bool> interrupted{false};
  boost::thread sleeper([&] {
    try {
      clock.sleepFor(milliseconds(3600 * 1000));
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // An interruption sent before the sleep begins stays pending and takes effect there, so the
  // order of the two threads does not matter.
  sleeper.interrupt();
  ASSERT_TRUE(sleeper.try_join_for(boost::chrono::seconds(20)));
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace kiv
