// A named thread that runs one task again and again at a fixed interval, or at once on
// request, until the exit signal fires or it is stopped.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/exitsignalthreadinterrupter.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

// The first run comes one interval after construction unless runNow() comes earlier; each
// later run one interval after the previous pass of the loop ended. Several runNow() calls
// before the thread gets to them give one run. Intervals are measured on the clock's steady
// time. A task that throws before the exit has fired ends the engine (report on standard
// error, exit signal fired with the exception).
class PeriodicTaskThread : private NonCopyable {
 public:
  // Shortest and longest interval a thread uses; others are clamped, with a warning, so that
  // a zero or overflowing configuration can neither spin nor wrap around.
  static constexpr std::int64_t kMinimumIntervalMs = 100;
  static constexpr std::int64_t kMaximumIntervalMs = 100LL * 365 * 24 * 3600 * 1000;

  // Starts the thread; intervals are measured on the real steady clock.
  template <class Rep, class Period>
  PeriodicTaskThread(std::function<void()> task, const boost::chrono::duration<Rep, Period>& interval,
                     const std::string& name, ExitSignal& exitSignal)
      : PeriodicTaskThread(std::move(task), toMilliseconds(interval), name, exitSignal, realClock()) {}

  // As above, with intervals measured on `clock`, which must outlive the thread.
  template <class Rep, class Period>
  PeriodicTaskThread(std::function<void()> task, const boost::chrono::duration<Rep, Period>& interval,
                     const std::string& name, ExitSignal& exitSignal, const SystemClock& clock)
      : PeriodicTaskThread(std::move(task), toMilliseconds(interval), name, exitSignal, clock) {}

  // Logs, then stop(true). Must not run on the thread itself.
  ~PeriodicTaskThread();

  // Any thread, also the task: asks for a run as soon as possible.
  void runNow();
  // Any thread, usually the task: postpones the next run to one interval from now.
  void updateLastRunTime();

  void stop() { stop(false); }
  // Stops and joins the thread; with true the caller's own interruption is off during the
  // join. Must not run on the thread itself.
  void stop(bool disableInterruption);

  std::int64_t intervalMs() const { return intervalMs_; }

 private:
  // Shared with the exit slot, which a firing thread may still be running while the thread
  // object is destroyed.
  struct WakeState {
    BoostMutex mutex;
    boost::condition_variable_any cv;
  };

  template <class Rep, class Period>
  static long double toMilliseconds(const boost::chrono::duration<Rep, Period>& interval) {
    return static_cast<long double>(interval.count()) * Period::num * 1000 / Period::den;
  }
  static const SystemClock& realClock();

  PeriodicTaskThread(std::function<void()> task, long double intervalMs, const std::string& name,
                     ExitSignal& exitSignal, const SystemClock& clock);

  void start();
  void run();

  bool runNow_ KIV_GUARDED_BY(wake_->mutex) = false;
  const std::shared_ptr<WakeState> wake_;
  ExitSignal& exitSignal_;
  std::function<void()> task_;
  std::int64_t intervalMs_;
  const std::string name_;
  const SystemClock& clock_;
  boost::chrono::steady_clock::time_point lastRunTime_ KIV_GUARDED_BY(wake_->mutex);
  std::shared_ptr<ScopedThread> thread_;
  ExitSignalThreadInterrupter interrupter_;
};

}  // namespace kiv
