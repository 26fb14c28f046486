/*
 * Gives the engine its real clock and a clock that tests move by hand. The real one reads the
 * system time and uses timed waits. The manual one keeps a single elapsed duration, added to a
 * fixed wall start and a fixed steady start, and its waits have no timeout of their own: they
 * register in waiters_ and sleep until notified. advance() moves the elapsed time first and then
 * wakes the registered waiters, which check their predicates and the new time themselves.
 */
#include "tarnel/runtime/systemclock.h"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <thread>

#include "tarnel/runtime/timeutils.h"

namespace kiv {

// The deadline is measured on the real steady clock, whatever steadyNow() returns, so a clock that
// keeps its own time must override both overloads.
void SystemClock::waitUntil(boost::condition_variable_any& cv, boost::unique_lock<boost::mutex>& lock,
                            const boost::chrono::steady_clock::time_point& deadline) const {
  cv.wait_until(lock, deadline);
}

void SystemClock::waitUntil(boost::condition_variable_any& cv, CheckableMutexLock& lock,
                            const boost::chrono::steady_clock::time_point& deadline) const {
  cv.wait_until(lock, deadline);
}

std::int64_t DefaultSystemClock::now() const {
  return timeutils::getCurrentTimestampInSeconds();
}

boost::chrono::steady_clock::time_point DefaultSystemClock::steadyNow() const {
  return timeutils::getCurrentSteadyTimePoint();
}

void DefaultSystemClock::sleepFor(const boost::chrono::milliseconds& duration) const {
  boost::this_thread::sleep_for(duration);
}

namespace {
// Far enough from the steady clock's epoch that subtracting an interval stays positive.
constexpr boost::chrono::hours kManualSteadyStart(24);
}  // namespace

ManualSystemClock::ManualSystemClock(std::int64_t wallSeconds) : startWallSeconds_(wallSeconds) {}

std::int64_t ManualSystemClock::now() const {
  MutexLock lock(mutex_);
  // The cast drops the fraction: from a start of 1700000000, an advance of 1999 ms gives
  // 1700000001.
  return startWallSeconds_ + boost::chrono::duration_cast<boost::chrono::seconds>(elapsed_).count();
}

boost::chrono::steady_clock::time_point ManualSystemClock::steadyNow() const {
  MutexLock lock(mutex_);
  return boost::chrono::steady_clock::time_point(kManualSteadyStart + elapsed_);
}

void ManualSystemClock::sleepFor(const boost::chrono::milliseconds& duration) const {
  // Keeps the sleep interruptible as on the real clock, although nothing blocks here. An
  // interrupted call leaves the time unmoved.
  boost::this_thread::interruption_point();
  advance(duration);
}

void ManualSystemClock::waitUntil(boost::condition_variable_any& cv, boost::unique_lock<boost::mutex>& lock,
                                  const boost::chrono::steady_clock::time_point& deadline) const {
  waitManually(cv, lock, deadline);
}

void ManualSystemClock::waitUntil(boost::condition_variable_any& cv, CheckableMutexLock& lock,
                                  const boost::chrono::steady_clock::time_point& deadline) const {
  waitManually(cv, lock, deadline);
}

template <class Lock>
void ManualSystemClock::waitManually(boost::condition_variable_any& cv, Lock& lock,
                                     const boost::chrono::steady_clock::time_point& deadline) const {
  using Mutex = typename Lock::mutex_type;
  // The clock takes the caller's mutex when it advances past the deadline and lets it go again.
  const Waiter self{&cv, lock.mutex(),
                    [](void* m) KIV_NO_THREAD_SAFETY_ANALYSIS { return static_cast<Mutex*>(m)->try_lock(); },
                    [](void* m) KIV_NO_THREAD_SAFETY_ANALYSIS { static_cast<Mutex*>(m)->unlock(); }};
  {
    // The deadline check and the registration share one hold of mutex_. An advance() therefore
    // comes either before both, and the check sees its time, or after both, and it finds the
    // waiter in the list.
    MutexLock guard(mutex_);
    if (boost::chrono::steady_clock::time_point(kManualSteadyStart + elapsed_) >= deadline) {
      return;
    }
    waiters_.push_back(self);
    // Only ever grows; a wait whose deadline has already passed returns above and is not counted.
    ++blockedWaits_;
  }
  // A destructor does the removal because cv.wait can also leave by an interruption exception. The
  // caller's mutex is held again by then, which fits the lock order.
  struct Unregister {
    const ManualSystemClock& clock;
    Waiter self;
    ~Unregister() {
      MutexLock guard(clock.mutex_);
      // Threads that share a condition variable and a mutex have equal entries, so removing either
      // one keeps the count right.
      auto it = std::find_if(clock.waiters_.begin(), clock.waiters_.end(),
                             [this](const Waiter& w) { return w.cv == self.cv && w.mutex == self.mutex; });
      if (it != clock.waiters_.end()) {
        clock.waiters_.erase(it);
      }
    }
  } unregister{*this, self};
  // Other users of cv can end this wait too, before the deadline, so callers must check their
  // predicate again.
  cv.wait(lock);
}

void ManualSystemClock::advance(boost::chrono::nanoseconds duration) const {
  MutexLock guard(mutex_);
  elapsed_ += duration;
  // A copy, because waiters_ can change whenever mutex_ is released below. Waits registered later
  // have already been checked against the new time. Waiters are notified whatever their deadline.
  std::vector<Waiter> pending = waiters_;
  for (;;) {
    for (auto it = pending.begin(); it != pending.end();) {
      // A waiter's mutex is free only while the waiter sleeps in its wait (or is elsewhere
      // not waiting), so a notification under it cannot be lost.
      if (it->tryLock(it->mutex)) {
        it->cv->notify_all();
        it->unlock(it->mutex);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (pending.empty()) {
      return;
    }
    // A waiter may hold its own mutex while it blocks on mutex_ to register or unregister. Without
    // this gap its mutex would stay taken and the loop would never end.
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
    // A waiter that has unregistered in the meantime is already awake and needs no notification.
    std::erase_if(pending, [this](const Waiter& p) KIV_REQUIRES(mutex_) {
      return std::none_of(waiters_.begin(), waiters_.end(),
                          [&p](const Waiter& w) { return w.cv == p.cv && w.mutex == p.mutex; });
    });
  }
}

std::uint64_t ManualSystemClock::blockedWaits() const {
  MutexLock lock(mutex_);
  return blockedWaits_;
}

// A notified thread still counts until it has its own mutex back and has unregistered.
std::size_t ManualSystemClock::waiters() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

}  // namespace kiv
