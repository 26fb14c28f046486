// The engine's clock, taken by reference by every time-dependent class so that tests can
// drive time by hand.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Never deleted through the interface.
class SystemClock : private NonCopyable {
 public:
  // Wall-clock time in whole seconds since the Unix epoch.
  virtual std::int64_t now() const = 0;
  virtual boost::chrono::steady_clock::time_point steadyNow() const = 0;
  // A boost interruption point on threads started through boost.thread.
  virtual void sleepFor(const boost::chrono::milliseconds& duration) const = 0;

  // One wait on `cv`, whose mutex `lock` holds, that ends when notified or once steadyNow()
  // has reached `deadline`; it may also end early, so callers wait in a loop on their
  // predicate. A boost interruption point. Periodic threads measure their intervals with it.
  virtual void waitUntil(boost::condition_variable_any& cv, boost::unique_lock<boost::mutex>& lock,
                         const boost::chrono::steady_clock::time_point& deadline) const;
  // The same for a caller that holds the engine-wide mutex, which is released only inside it.
  virtual void waitUntil(boost::condition_variable_any& cv, CheckableMutexLock& lock,
                         const boost::chrono::steady_clock::time_point& deadline) const;

 protected:
  SystemClock() = default;
  ~SystemClock() = default;
};

class DefaultSystemClock : public SystemClock {
 public:
  std::int64_t now() const override;
  boost::chrono::steady_clock::time_point steadyNow() const override;
  void sleepFor(const boost::chrono::milliseconds& duration) const override;
};

// A clock for tests whose time moves only by advance() and sleepFor(). Both wake the
// threads waiting in waitUntil(), so timed waits end exactly when the test says.
class ManualSystemClock : public SystemClock {
 public:
  // Starts at the given wall-clock second; the steady time starts at an arbitrary point.
  explicit ManualSystemClock(std::int64_t wallSeconds = 1700000000);

  std::int64_t now() const override;
  boost::chrono::steady_clock::time_point steadyNow() const override;
  // Moves time forward by `duration` instead of blocking (after an interruption point).
  void sleepFor(const boost::chrono::milliseconds& duration) const override;
  void waitUntil(boost::condition_variable_any& cv, boost::unique_lock<boost::mutex>& lock,
                 const boost::chrono::steady_clock::time_point& deadline) const override;
  void waitUntil(boost::condition_variable_any& cv, CheckableMutexLock& lock,
                 const boost::chrono::steady_clock::time_point& deadline) const override;

  // Must not be called while holding the mutex of a thread that waits on this clock.
  void advance(boost::chrono::nanoseconds duration) const;
  // How many threads are blocked in waitUntil() right now.
  std::size_t waiters() const;
  // How many waits have blocked in waitUntil() so far: a test that advances the clock waits
  // for this to grow to know that a waiter has looked at the new time and waits again.
  std::uint64_t blockedWaits() const;

 private:
  // The waiter's mutex, whichever kind it is, is only tried and released by advance().
  struct Waiter {
    boost::condition_variable_any* cv;
    void* mutex;
    bool (*tryLock)(void*);
    void (*unlock)(void*);
  };

  template <class Lock>
  void waitManually(boost::condition_variable_any& cv, Lock& lock,
                    const boost::chrono::steady_clock::time_point& deadline) const;

  // Lock order: a waiter's mutex, then mutex_. advance() holds mutex_ and only tries a
  // waiter's mutex, so it never waits for one.
  mutable Mutex mutex_;
  mutable boost::chrono::nanoseconds elapsed_ KIV_GUARDED_BY(mutex_){0};
  std::int64_t startWallSeconds_ KIV_GUARDED_BY(mutex_);
  mutable std::vector<Waiter> waiters_ KIV_GUARDED_BY(mutex_);
  mutable std::uint64_t blockedWaits_ KIV_GUARDED_BY(mutex_) = 0;
};

}  // namespace kiv
