// The engine-wide mutex and a lock held on it, and the checks that a caller holds it.
//
// Release builds: the mutex is a plain std::mutex and the checks compile to nothing. Debug
// builds: the mutex also records the thread that holds it, and KIV_ASSERT_ENGINE_LOCKED /
// KIV_ASSERT_LOCK_HELD assert on it, so that a call made without the lock that a header
// requires fails at the call instead of racing somewhere later.
//
// Both are known to Clang's thread-safety analysis: a member the mutex guards is declared
// KIV_GUARDED_BY(mutex_), and KIV_ASSERT_MUTEX_HELD(mutex_) tells the analysis as well as the
// Debug build that the mutex is held from there on.
#pragma once

#include <mutex>
#include <utility>

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

#include "shared/threads/threadsafety.h"

namespace kiv {

#ifndef NDEBUG
namespace util {
// How many engine-wide mutexes the calling thread holds (tests make one per fixture).
inline thread_local int engineMutexesHeld = 0;
}  // namespace util
#endif

// One plain, non-recursive mutex for the whole engine, which knows its holder in Debug builds.
class KIV_CAPABILITY("mutex") CheckableMutex {
 public:
  CheckableMutex() = default;
  CheckableMutex(const CheckableMutex&) = delete;
  CheckableMutex& operator=(const CheckableMutex&) = delete;

#ifdef NDEBUG
  void lock() KIV_ACQUIRE() {
    mutex_.lock();
  }
  bool try_lock() KIV_TRY_ACQUIRE(true) {
    return mutex_.try_lock();
  }
  void unlock() KIV_RELEASE() {
    mutex_.unlock();
  }
  void assertHeld() const KIV_ASSERT_CAPABILITY(this) {}
#else
  void lock() KIV_ACQUIRE() {
    assert(!isHeldByCurrentThread() && "the engine-wide mutex is not recursive");
    mutex_.lock();
    acquired();
  }
  bool try_lock() KIV_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) {
      return false;
    }
    acquired();
    return true;
  }
  void unlock() KIV_RELEASE() {
    assert(isHeldByCurrentThread() && "unlocking an engine-wide mutex this thread does not hold");
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    --util::engineMutexesHeld;
    mutex_.unlock();
  }
  // Fails unless the calling thread holds the mutex.
  void assertHeld() const KIV_ASSERT_CAPABILITY(this) {
    assert(isHeldByCurrentThread() && "the caller must hold the engine-wide mutex");
  }

  bool isHeldByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
#endif

 private:
#ifndef NDEBUG
  void acquired() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++util::engineMutexesHeld;
  }

  std::atomic<std::thread::id> owner_;
#endif
  std::mutex mutex_;
};

// Operations that may wait take the caller's lock by reference and release the mutex only
// while they wait (whileUnlocked()); one that returns with it released says KIV_RELEASE(lock).
// A std::unique_lock, so that condition variables wait with it. A lock too for the analysis,
// so that a function may say it needs its caller's lock: KIV_REQUIRES(lock).
class KIV_SCOPED_CAPABILITY KIV_CAPABILITY("lock") CheckableMutexLock
    : public std::unique_lock<CheckableMutex> {
 public:
  // Holds nothing (a member that a fixture assigns a held lock to later).
  CheckableMutexLock() = default;
  explicit CheckableMutexLock(CheckableMutex& mutex) KIV_ACQUIRE(mutex) : unique_lock(mutex) {}
  // Not held yet: lock() takes it.
  CheckableMutexLock(CheckableMutex& mutex, std::defer_lock_t) KIV_EXCLUDES(mutex)
      : unique_lock(mutex, std::defer_lock) {}
  // Takes over the caller's hold.
  CheckableMutexLock(CheckableMutex& mutex, std::adopt_lock_t) KIV_REQUIRES(mutex)
      : unique_lock(mutex, std::adopt_lock) {}
  CheckableMutexLock(CheckableMutexLock&&) = default;
  CheckableMutexLock& operator=(CheckableMutexLock&&) = default;
  ~CheckableMutexLock() KIV_RELEASE() {}

  void lock() KIV_ACQUIRE() { unique_lock::lock(); }
  void unlock() KIV_RELEASE() { unique_lock::unlock(); }

  // Runs `f` with the mutex let go, for a call that waits on another thread or process, and
  // takes it again when `f` returns or throws. To the analysis the lock is held throughout, as its
  // owner finds it once this returns; `f` itself may use nothing the mutex guards.
  template <class F>
  decltype(auto) whileUnlocked(F&& f) {
    unique_lock::unlock();
    struct Relock {
      unique_lock& lock;
      ~Relock() { lock.lock(); }
    } relock{*this};
    return std::forward<F>(f)();
  }
};

}  // namespace kiv

#ifdef NDEBUG
#define KIV_ASSERT_ENGINE_LOCKED() static_cast<void>(0)
#define KIV_ASSERT_LOCK_HELD(lock) static_cast<void>(sizeof(lock))
#else
// For objects that have no reference to the mutex: the caller holds an engine-wide mutex.
#define KIV_ASSERT_ENGINE_LOCKED() \
  assert(::kiv::util::engineMutexesHeld > 0 && "the caller must hold the engine-wide mutex")
// `lock` holds an engine-wide mutex on the calling thread.
#define KIV_ASSERT_LOCK_HELD(lock)                                        \
  assert((lock).owns_lock() && (lock).mutex()->isHeldByCurrentThread() && \
         "the caller's lock must hold the engine-wide mutex")
#endif
// The caller holds this engine-wide mutex (checked in Debug builds), and the analysis knows it.
#define KIV_ASSERT_MUTEX_HELD(mutex) (mutex).assertHeld()
