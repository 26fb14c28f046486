/*
 * Checks the mutex in ordinary use and the assertion macros with and without the lock. Ownership
 * is also probed from a second thread, since a holder recorded for one thread must not satisfy
 * another.
 */
#include "tarnel/runtime/checkablemutexlock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace kiv {
namespace {

bool heldOnAnotherThread(const CheckableMutex& mutex) {
#ifdef NDEBUG
  // Release builds record no holder to ask about.
  static_cast<void>(mutex);
  return false;
#else
  // Starts as true, so a false result can only come from the other thread's answer.
  bool held = true;
  std::thread([&] { held = mutex.isHeldByCurrentThread(); }).join();
  return held;
#endif
}

TEST(CheckableMutex, IsAPlainMutexForLocksAndConditionVariables) {
  CheckableMutex mutex;
  std::condition_variable_any condition;
  bool ready = false;
  std::thread producer([&] {
    std::lock_guard<CheckableMutex> lock(mutex);
    ready = true;
    condition.notify_one();
  });
  CheckableMutexLock lock(mutex);
  // The wait hands the mutex to the producer and takes it back.
  condition.wait(lock, [&] { return ready; });
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(heldOnAnotherThread(mutex));
  lock.unlock();
  producer.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(CheckableMutexDeathTest, CallsWithoutTheEngineLockFailInDebugBuilds) {
  // Runs each death test in a freshly started process, which suits a test that also starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CheckableMutex mutex;
  CheckableMutexLock lock(mutex, std::defer_lock);
  // The lock is deferred, so all three checks must fail here; Release builds just run the
  // statements.
  EXPECT_DEBUG_DEATH(KIV_ASSERT_ENGINE_LOCKED(), "must hold the engine-wide mutex");
  EXPECT_DEBUG_DEATH(KIV_ASSERT_MUTEX_HELD(mutex), "must hold the engine-wide mutex");
  EXPECT_DEBUG_DEATH(KIV_ASSERT_LOCK_HELD(lock), "lock must hold the engine-wide mutex");

  lock.lock();
  KIV_ASSERT_ENGINE_LOCKED();
  KIV_ASSERT_MUTEX_HELD(mutex);
  KIV_ASSERT_LOCK_HELD(lock);
  // Held, but by another thread: this one may not use what it guards.
  std::thread([&] { EXPECT_DEBUG_DEATH(KIV_ASSERT_MUTEX_HELD(mutex), "must hold"); }).join();
}

}  // namespace
}  // namespace kiv
