#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, SerialQueueRunsItsTasksInOrderOneAtATimeNeverInsideTheCall) {
  auto queue = Queue::serial("com.kiv.desktop.test");
  // The first task waits for the test, so a queue that ran tasks inside async() would hang here.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  Semaphore done;
  queue->async(
      [released] { EXPECT_EQ(released.wait_for(kiv::test::kWaitTimeout), std::future_status::ready); });
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) {
    queue->async([&, i] {
      overlapped = overlapped || inFlight.fetch_add(1) != 0;
      EXPECT_TRUE(queue->isCurrent());
      order.push_back(i);
      inFlight.fetch_sub(1);
      if (i == kTasks - 1) {
        done.signal();
      }
    });
  }
  EXPECT_FALSE(queue->isCurrent());
  release.set_value();
  ASSERT_TRUE(done.waitFor(kiv::test::kWaitTimeout));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(order[i], i);
  }
}

// sync() on an idle queue runs on the caller's thread as the queue's turn; work queued meanwhile
// waits behind it, and a sync() onto a busy queue waits for the work before it.
TEST(QueueTest, SyncRunsOnTheCallerWhenIdleAndKeepsTheQueuesOrder) {
  auto queue = Queue::serial("com.kiv.desktop.test");
  std::vector<std::string> order;
  Semaphore done;
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    order.push_back("sync 1");
    queue->async([&] {
      order.push_back("async");
      done.signal();
    });
    std::this_thread::sleep_for(10ms);  // the queued task must not start beside this one
    order.push_back("sync 1 end");
  });
  EXPECT_FALSE(queue->isCurrent());
  queue->sync([&] { order.push_back("sync 2"); });
  ASSERT_TRUE(done.waitFor(kiv::test::kWaitTimeout));
  EXPECT_EQ(order, (std::vector<std::string>{"sync 1", "sync 1 end", "async", "sync 2"}));

  // Busy: the sync() waits its turn behind the running task.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  order.clear();
  queue->async([&, released] {
    released.wait();
    order.push_back("first");
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release.set_value();
  });
  queue->sync([&] { order.push_back("then sync"); });
  releaser.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "then sync"}));
}

// More pool tasks than the pool has threads wait in sync() on one busy queue: each is let through
// on its own thread in turn, and async() work queued between them still runs in order.
TEST(QueueTest, SyncCallersFromEveryPoolThreadDoNotStarveTheirQueue) {
  auto queue = Queue::serial("com.kiv.desktop.crowded");
  constexpr int kCallers = Queue::kMaxPoolThreads * 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue->async([released] { released.wait(); });
  std::vector<int> order;  // touched only on the queue
  std::atomic<int> waiting{0};
  Semaphore finished;
  for (int i = 0; i < kCallers; ++i) {
    Queue::global().async([&, i] {
      waiting.fetch_add(1);
      queue->sync([&, i] {
        EXPECT_TRUE(queue->isCurrent());
        order.push_back(i);
      });
      finished.signal();
    });
  }
  // Every other pool thread waits in sync() before the queue moves on.
  const auto deadline = std::chrono::steady_clock::now() + kiv::test::kWaitTimeout;
  while (waiting.load() < Queue::kMaxPoolThreads - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  queue->async([&] { order.push_back(-1); });
  release.set_value();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(finished.waitFor(kiv::test::kWaitTimeout)) << "caller " << i << " never got its turn";
  }
  queue->sync([] {});
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCallers + 1));
  EXPECT_EQ(std::count(order.begin(), order.end(), -1), 1);
}

TEST(QueueTest, SyncHandsBackValuesAndFailures) {
  auto queue = Queue::serial("com.kiv.desktop.sync");
  EXPECT_EQ(queue->syncValue([] { return 42; }), 42);
  EXPECT_EQ(Queue::global().syncValue([] { return std::string("global"); }), "global");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("refused"); }), std::runtime_error);
  // The queue goes on after a failure handed back.
  EXPECT_TRUE(queue->syncValue([&] { return queue->isCurrent(); }));
}

TEST(QueueDeathTest, SyncOntoTheCurrentQueueEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = Queue::serial("com.kiv.desktop.selfwait");
        queue->sync([&] { queue->sync([] {}); });
      },
      "com.kiv.desktop.selfwait");
}

TEST(QueueTest, GlobalQueueRunsTasksSideBySideAndBlockedTasksDoNotStarveOthers) {
  // Each of these waits until all have started: only a queue that runs them at once finishes.
  constexpr int kTasks = 12;
  std::atomic<int> started{0};
  Semaphore finished;
  for (int i = 0; i < kTasks; ++i) {
    Queue::global().async([&] {
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + kiv::test::kWaitTimeout;
      while (started.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      finished.signal();
    });
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(finished.waitFor(kiv::test::kWaitTimeout));
  }
  EXPECT_EQ(started.load(), kTasks);
}

TEST(QueueTest, AsyncAfterWaitsAndKeepsAQueueItsOwnerDropped) {
  Semaphore ran;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point when;
  {
    auto queue = Queue::serial("com.kiv.desktop.later");
    queue->asyncAfter(50ms, [&] {
      when = std::chrono::steady_clock::now();
      ran.signal();
    });
  }
  ASSERT_TRUE(ran.waitFor(kiv::test::kWaitTimeout));
  EXPECT_GE(when - start, 50ms);
}

TEST(QueueTest, GroupWaitsAndNotifiesOnceItsWorkIsDone) {
  auto queue = Queue::serial("com.kiv.desktop.group");
  std::atomic<int> done{0};
  Semaphore notified;
  std::atomic<int> seenAtNotify{-1};
  {
    Group group;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 5; ++i) {
      group.async(Queue::global(), [&, released] {
        released.wait();
        done.fetch_add(1);
      });
    }
    group.notify(*queue, [&] {
      seenAtNotify = done.load();
      notified.signal();
    });
    EXPECT_FALSE(group.waitFor(10ms));
    release.set_value();
    EXPECT_TRUE(group.waitFor(kiv::test::kWaitTimeout));
    EXPECT_EQ(done.load(), 5);
  }
  ASSERT_TRUE(notified.waitFor(kiv::test::kWaitTimeout));
  EXPECT_EQ(seenAtNotify.load(), 5);

  // A group may go before the work it counts.
  Semaphore late;
  {
    Group shortLived;
    shortLived.async(*queue, [&] { late.signal(); });
  }
  EXPECT_TRUE(late.waitFor(kiv::test::kWaitTimeout));
}

}  // namespace
}  // namespace kiv::platform::dispatch
