/*
 * Checks that run-loop timers and delayed queue tasks follow the clock in use. The fixture
 * installs a manual clock, and the tests move it in steps, waiting for counters that other threads
 * raise. Where nothing should fire, they check that a counter holds its value for a short real
 * time.
 */
#include "platform/dispatch/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/semaphore.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Puts a manual clock in use for one test.
struct ManualClockTest : ::testing::Test {
  ManualClock manual;
  ManualClockTest() { setClock(&manual); }
  // Runs before the member clock is destroyed, so clock() is back on its default by then.
  ~ManualClockTest() override { setClock(nullptr); }
};

// Whether `count` stays at `value` a little while (nothing fires without the clock moving).
bool staysAt(const std::atomic<int>& count, int value) {
  std::this_thread::sleep_for(50ms);
  return count == value;
}

TEST_F(ManualClockTest, RunLoopTimersFireOnlyWhenTheClockReachesThem) {
  Semaphore published;
  std::shared_ptr<RunLoop> loop;
  std::thread thread([&] {
    loop = RunLoop::current();
    published.signal();
    loop->run();
  });
  // The loop's thread assigns `loop` before it signals, so the pointer may be read only after this
  // wait.
  published.wait();
  std::atomic<int> once{0};
  std::atomic<int> repeating{0};
  loop->addTimer(2s, false, [&] { ++once; });
  const auto every = loop->addTimer(1s, true, [&] { ++repeating; });

  EXPECT_TRUE(staysAt(once, 0));
  manual.advance(1s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return repeating == 1; }));
  EXPECT_EQ(once, 0);
  manual.advance(1s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return once == 1 && repeating == 2; }));
  // Time that passes in one step fires a repeating timer once, as a busy loop would.
  manual.advance(5s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return repeating == 3; }));
  EXPECT_TRUE(staysAt(repeating, 3));
  EXPECT_EQ(once, 1);

  loop->removeSource(every);
  manual.advance(1s);
  EXPECT_TRUE(staysAt(repeating, 3));
  loop->stop();
  thread.join();
}

TEST_F(ManualClockTest, DelayedQueueTasksWaitForTheClock) {
  auto queue = Queue::serial("com.kiv.test.clock");
  std::atomic<int> ran{0};
  queue->asyncAfter(3s, [&] { ++ran; });
  // Adds 10 where the serial task adds 1, so the sum tells which has run: 10 after one second, 11
  // after three.
  Queue::global().asyncAfter(1s, [&] { ran += 10; });
  EXPECT_TRUE(staysAt(ran, 0));
  manual.advance(1s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return ran == 10; }));
  manual.advance(2s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return ran == 11; }));
}

TEST(ClockTest, TheSteadyClockIsInUseUnlessTold) {
  EXPECT_FALSE(clock().isManual());
  EXPECT_EQ(manualClock(), nullptr);
  const auto before = std::chrono::steady_clock::now();
  // Two readings of the steady clock may be equal, hence not strictly greater.
  EXPECT_GE(clock().now(), before);
}

}  // namespace
}  // namespace kiv::platform::dispatch
