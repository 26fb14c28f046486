/*
 * Runs a task on its own thread in a loop that waits, decides whether a run is due, and calls the
 * task with no lock held. The wake mutex guards the run request and the last-run time, which other
 * threads and the task itself may change. The exit signal and stop() both end the loop, and an
 * error from the task reaches the catch blocks in run() and ends the thread.
 */
#include "tarnel/runtime/periodictaskthread.h"

#include <cmath>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

namespace {

std::int64_t clampInterval(long double intervalMs, const std::string& name) {
  std::int64_t clamped;
  // NaN fails both range comparisons, so without its own test it would reach the cast below, whose
  // result is undefined for it.
  if (std::isnan(intervalMs) || intervalMs < PeriodicTaskThread::kMinimumIntervalMs) {
    clamped = PeriodicTaskThread::kMinimumIntervalMs;
  } else if (intervalMs > PeriodicTaskThread::kMaximumIntervalMs) {
    clamped = PeriodicTaskThread::kMaximumIntervalMs;
  } else {
    return static_cast<std::int64_t>(intervalMs);
  }
  KIV_LOG_WARNING << name << " thread interval of " << intervalMs << " ms is out of range, using " << clamped
                  << " ms";
  return clamped;
}

}  // namespace

const SystemClock& PeriodicTaskThread::realClock() {
  static const DefaultSystemClock clock;
  return clock;
}

PeriodicTaskThread::PeriodicTaskThread(std::function<void()> task, long double intervalMs,
                                       const std::string& name, ExitSignal& exitSignal,
                                       const SystemClock& clock)
    : wake_(std::make_shared<WakeState>()),
      exitSignal_(exitSignal),
      task_(std::move(task)),
      intervalMs_(clampInterval(intervalMs, name)),
      name_(name),
      clock_(clock),
      lastRunTime_(clock.steadyNow()),
      interrupter_(exitSignal, name) {
  // Started last, since the new thread reads the members initialised above.
  start();
}

PeriodicTaskThread::~PeriodicTaskThread() {
  KIV_LOG_DEBUG << name_ << " is being destructed";
  stop(true);
}

void PeriodicTaskThread::start() {
  thread_ = std::make_shared<ScopedThread>([this] { run(); });
  interrupter_.setThread(thread_);
}

void PeriodicTaskThread::runNow() {
  BoostMutexLock lock(wake_->mutex);
  runNow_ = true;
  wake_->cv.notify_all();
}

void PeriodicTaskThread::updateLastRunTime() {
  BoostMutexLock lock(wake_->mutex);
  lastRunTime_ = clock_.steadyNow();
}

void PeriodicTaskThread::stop(bool disableInterruption) {
  interrupter_.connection.reset();
  interruptAndJoin(thread_, disableInterruption);
}

void PeriodicTaskThread::run() {
  try {
    KIV_LOG_INFO << "Starting " << name_ << " thread at a " << intervalMs_ << " ms interval";
    interrupter_.waitUntilThreadRegisteredAndThrowIfExitRequested();
    ScopedExitSignalConnection wakeOnExit(
        exitSignal_.connect([wake = wake_] { wake->cv.notify_all(); }, &wake_->mutex));
    const boost::chrono::milliseconds interval(intervalMs_);
    for (;;) {
      if (exitSignal_.isExitTriggered()) {
        KIV_LOG_INFO << name_ << " thread detected exitsignal and will exit";
        break;
      }
      BoostMutexLock lock(wake_->mutex);
      const auto deadline = clock_.steadyNow() + interval;
      while (!runNow_ && !exitSignal_.isExitTriggered() && clock_.steadyNow() < deadline) {
        clock_.waitUntil(wake_->cv, lock.native(), deadline);
      }
      // Reaching the deadline is not enough, because updateLastRunTime() may have moved the start
      // of the interval: with 500 ms and an update at 300, the pass at 500 is before 800 and
      // skips, and the next deadline is 1000.
      if (!exitSignal_.isExitTriggered() && (runNow_ || clock_.steadyNow() >= lastRunTime_ + interval)) {
        // Cleared before the task runs, so a runNow() call during the run is kept for the next
        // pass. Unlocking lets the task call runNow() or updateLastRunTime(), which lock the same
        // mutex.
        runNow_ = false;
        lock.unlock();
        task_();
      }
      boost::this_thread::interruption_point();
    }
  } catch (const boost::thread_interrupted&) {
    KIV_LOG_INFO << name_ << " thread was interrupted and will exit";
  } catch (...) {
    KIV_LOG_ERROR << name_ << " thread had an unexpected error: " << currentExceptionDiagnosticInformation();
    if (!exitSignal_.isExitTriggered()) {
      endEngineForThreadFailure(exitSignal_, name_);
    }
  }
}

}  // namespace kiv
