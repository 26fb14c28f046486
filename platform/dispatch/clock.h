// The time that run-loop timers and delayed queue tasks go by: the steady clock, or a manual clock
// that moves only when a test tells it to, so that tests never wait for seconds to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kiv::platform::dispatch {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // True when time moves only by advance(): waits then last until the clock moves, never for a
  // span of real time.
  virtual bool isManual() const { return false; }
};

// A clock that stands still until advance(). Thread-safe.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  bool isManual() const override { return true; }
  // Moves the time on and wakes every run loop and the delayed-task thread, which then run what
  // has fallen due, each on its own thread (advance() does not wait for them).
  void advance(duration by);

 private:
  mutable std::mutex mutex_;
  time_point now_{};
};

// The clock in use. At the first call the process takes a manual clock when $KIV_DISPATCH_CLOCK is
// "manual" (so that a test can run a whole program on it), else the steady clock.
Clock& clock();
// Puts `clock` in use (null: the default of clock() again). Call it before making the timers it
// should govern: a timer keeps the time it fell due by the clock it was made with. `clock` must
// outlive its use.
void setClock(Clock* clock);
// The manual clock in use, or null.
ManualClock* manualClock();

// Told, on the thread of advance(), whenever a manual clock moves. For the run loops and the
// delayed-task thread; a listener must only wake its owner.
using ClockListenerId = std::uint64_t;
ClockListenerId addClockListener(std::function<void()> listener);
// Once it returns the listener is not running and is never called again.
void removeClockListener(ClockListenerId id);

}  // namespace kiv::platform::dispatch

namespace kp = kiv::platform;
