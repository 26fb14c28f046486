// Mutexes and locks the thread-safety analysis knows (shared/threads/threadsafety.h): std::mutex,
// std::shared_mutex and boost::mutex in thin wrappers of no cost. A member that a mutex guards is
// declared KIV_GUARDED_BY it; a function that needs it held, KIV_REQUIRES it.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <mutex>
#include <shared_mutex>

#include "shared/threads/threadsafety.h"

namespace kiv {

template <class Native>
class KIV_CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() KIV_ACQUIRE() { native_.lock(); }
  bool try_lock() KIV_TRY_ACQUIRE(true) { return native_.try_lock(); }
  void unlock() KIV_RELEASE() { native_.unlock(); }

  // Tells the analysis that the caller holds the mutex where the code cannot show it (a callback
  // that runs under it); checks nothing.
  void assumeHeld() const KIV_ASSERT_CAPABILITY(this) {}

  // The mutex itself, for the native lock of a condition variable (BasicLock::native()).
  Native& native() { return native_; }

 protected:
  Native native_;
};

template <class Native>
class KIV_CAPABILITY("shared mutex") BasicSharedMutex : public BasicMutex<Native> {
 public:
  void lock_shared() KIV_ACQUIRE_SHARED() { this->native_.lock_shared(); }
  void unlock_shared() KIV_RELEASE_SHARED() { this->native_.unlock_shared(); }
  // As assumeHeld(), for a hold shared: a standard shared lock that the caller keeps.
  void assumeHeldShared() const KIV_ASSERT_SHARED_CAPABILITY(this) {}
};

// Holds the mutex from construction to destruction; unlock() and lock() let it go and take it
// again in between. native() is the standard lock for a condition variable's wait, which hands
// the mutex back before it returns: a predicate that reads guarded members is declared
// [&]() KIV_REQUIRES(mutex) { ... }.
template <class Mutex, class NativeLock>
class KIV_SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(Mutex& mutex) KIV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  // Takes over the caller's hold.
  BasicLock(Mutex& mutex, std::adopt_lock_t) KIV_REQUIRES(mutex) : lock_(mutex.native(), std::adopt_lock) {}
  ~BasicLock() KIV_RELEASE() {}
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void lock() KIV_ACQUIRE() { lock_.lock(); }
  void unlock() KIV_RELEASE() { lock_.unlock(); }
  NativeLock& native() { return lock_; }

 private:
  NativeLock lock_;
};

// Holds a shared mutex shared for its scope.
template <class Mutex, class NativeLock>
class KIV_SCOPED_CAPABILITY BasicSharedLock {
 public:
  explicit BasicSharedLock(Mutex& mutex) KIV_ACQUIRE_SHARED(mutex) : lock_(mutex.native()) {}
  ~BasicSharedLock() KIV_RELEASE() {}
  BasicSharedLock(const BasicSharedLock&) = delete;
  BasicSharedLock& operator=(const BasicSharedLock&) = delete;

 private:
  NativeLock lock_;
};

using Mutex = BasicMutex<std::mutex>;
using MutexLock = BasicLock<Mutex, std::unique_lock<std::mutex>>;
using SharedMutex = BasicSharedMutex<std::shared_mutex>;
using ExclusiveLock = BasicLock<SharedMutex, std::unique_lock<std::shared_mutex>>;
using SharedLock = BasicSharedLock<SharedMutex, std::shared_lock<std::shared_mutex>>;
// For boost's condition variables, whose waits are interruption points of boost threads.
using BoostMutex = BasicMutex<boost::mutex>;
using BoostMutexLock = BasicLock<BoostMutex, boost::unique_lock<boost::mutex>>;
using BoostSharedMutex = BasicSharedMutex<boost::shared_mutex>;
using BoostExclusiveLock = BasicLock<BoostSharedMutex, boost::unique_lock<boost::shared_mutex>>;
using BoostSharedLock = BasicSharedLock<BoostSharedMutex, boost::shared_lock<boost::shared_mutex>>;

}  // namespace kiv
