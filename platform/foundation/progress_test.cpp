/*
 * Checks Progress through its public calls: the fraction and its limits, the single run of a
 * cancellation handler, and the notifications to observers. Callbacks record what they see in
 * local variables, which the tests then compare.
 */
#include "platform/foundation/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kiv::platform::Progress;

TEST(ProgressUnits, FractionAndFinish) {
  Progress progress(100);
  EXPECT_EQ(progress.fractionCompleted(), 0);
  EXPECT_FALSE(progress.isFinished());
  progress.setCompletedUnitCount(25);
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 0.25);
  progress.setCompletedUnitCount(100);
  EXPECT_TRUE(progress.isFinished());
  progress.setCompletedUnitCount(150);  // over the total: still only done
  EXPECT_EQ(progress.fractionCompleted(), 1);

  // With a total of 0 there is nothing to divide by, so completed units count for nothing.
  Progress empty(0);
  empty.setCompletedUnitCount(5);
  EXPECT_EQ(empty.fractionCompleted(), 0);
  EXPECT_FALSE(empty.isFinished());
}

TEST(ProgressCancellation, HandlerRunsOnceEvenWhenSetLate) {
  Progress progress(100);
  int ran = 0;
  progress.setCancellationHandler([&] { ++ran; });
  progress.cancel();
  progress.cancel();
  EXPECT_TRUE(progress.isCancelled());
  EXPECT_EQ(ran, 1);

  int late = 0;
  // The progress is already cancelled, so the handler runs inside this call.
  progress.setCancellationHandler([&] { ++late; });
  EXPECT_EQ(late, 1);

  // Racing cancellations still run the handler once.
  Progress raced(1);
  // Atomic, so that the count would be reliable even if several threads ran the handler.
  std::atomic<int> runs = 0;
  raced.setCancellationHandler([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { raced.cancel(); });
  }
  // All threads must have ended before the count is read.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ProgressObservers, ToldOfEveryChangeUntilRemoved) {
  Progress progress(10);
  std::vector<std::int64_t> seen;
  const auto token = progress.addObserver([&](const Progress& p) { seen.push_back(p.completedUnitCount()); });
  // An observer may change the progress it observes without deadlocking.
  progress.addObserver([](const Progress& p) {
    // The test on the total ends the recursion: setting it notifies this observer again, which
    // then finds 20 and stops.
    if (p.completedUnitCount() == 3 && p.totalUnitCount() != 20) {
      const_cast<Progress&>(p).setTotalUnitCount(20);
    }
  });
  // The first observer records 3, then the second sets the total, and that nested notification
  // records 3 again. The change to 4 comes after the removal and is not recorded.
  progress.setCompletedUnitCount(3);
  EXPECT_EQ(progress.totalUnitCount(), 20);
  progress.removeObserver(token);
  progress.setCompletedUnitCount(4);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 3}));  // the count, then the total set from inside
}

}  // namespace
