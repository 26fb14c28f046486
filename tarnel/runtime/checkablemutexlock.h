// The engine-wide mutex and a lock held on it, and the checks that a caller holds it.
//
// Release builds: the mutex is a plain std::mutex and the checks compile to nothing. Debug
// builds: the mutex also records the thread that holds it, and KIV_ASSERT_ENGINE_LOCKED /
// KIV_ASSERT_LOCK_HELD assert on it, so that a call made without the lock that a header
// requires fails at the call instead of racing somewhere later.
#pragma once

#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

namespace kiv {

#ifdef NDEBUG

// One plain, non-recursive mutex for the whole engine.
using CheckableMutex = std::mutex;

#else

namespace util {
// How many engine-wide mutexes the calling thread holds (tests make one per fixture).
inline thread_local int engineMutexesHeld = 0;
}  // namespace util

// One plain, non-recursive mutex for the whole engine, which knows its holder.
class CheckableMutex {
 public:
  CheckableMutex() = default;
  CheckableMutex(const CheckableMutex&) = delete;
  CheckableMutex& operator=(const CheckableMutex&) = delete;

  void lock() {
    assert(!isHeldByCurrentThread() && "the engine-wide mutex is not recursive");
    mutex_.lock();
    acquired();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) {
      return false;
    }
    acquired();
    return true;
  }
  void unlock() {
    assert(isHeldByCurrentThread() && "unlocking an engine-wide mutex this thread does not hold");
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    --util::engineMutexesHeld;
    mutex_.unlock();
  }

  bool isHeldByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void acquired() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++util::engineMutexesHeld;
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;
};

#endif

// Operations that may wait take the caller's lock by reference and release the mutex only
// while they wait.
using CheckableMutexLock = std::unique_lock<CheckableMutex>;

}  // namespace kiv

#ifdef NDEBUG
#define KIV_ASSERT_ENGINE_LOCKED() static_cast<void>(0)
#define KIV_ASSERT_MUTEX_HELD(mutex) static_cast<void>(sizeof(mutex))
#define KIV_ASSERT_LOCK_HELD(lock) static_cast<void>(sizeof(lock))
#else
// For objects that have no reference to the mutex: the caller holds an engine-wide mutex.
#define KIV_ASSERT_ENGINE_LOCKED() \
  assert(::kiv::util::engineMutexesHeld > 0 && "the caller must hold the engine-wide mutex")
// The caller holds this engine-wide mutex.
#define KIV_ASSERT_MUTEX_HELD(mutex) \
  assert((mutex).isHeldByCurrentThread() && "the caller must hold the engine-wide mutex")
// `lock` holds an engine-wide mutex on the calling thread.
#define KIV_ASSERT_LOCK_HELD(lock)                                        \
  assert((lock).owns_lock() && (lock).mutex()->isHeldByCurrentThread() && \
         "the caller's lock must hold the engine-wide mutex")
#endif
