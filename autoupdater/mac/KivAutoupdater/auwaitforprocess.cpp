/*
 * Waits for a process by setting an exit source against a one-shot timer on the run loop.
 * Whichever is handled first takes the completion out under the mutex, so the other finds it empty
 * and calls nothing. Both callbacks hold the waiter weakly and do nothing once it is gone. Sources
 * and timers are taken out of the fields under the lock but ended after its release, so no
 * teardown runs with the mutex held.
 */
#include "autoupdater/mac/KivAutoupdater/auwaitforprocess.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace dispatch = kiv::platform::dispatch;

// The constructor is private, which rules out std::make_shared. wait() depends on the shared
// pointer made here, as weak_from_this() is empty without one.
std::shared_ptr<AUWaitForProcess> AUWaitForProcess::make(std::shared_ptr<dispatch::RunLoop> loop, pid_t pid,
                                                         Completion completion, double quitWaitTimeout) {
  return std::shared_ptr<AUWaitForProcess>(
      new AUWaitForProcess(std::move(loop), pid, std::move(completion), quitWaitTimeout));
}

AUWaitForProcess::AUWaitForProcess(std::shared_ptr<dispatch::RunLoop> loop, pid_t pid, Completion completion,
                                   double quitWaitTimeout)
    : loop_(std::move(loop)),
      pid_(pid),
      // A time-out that is no number or not positive would end the wait at once or never.
      quitWaitTimeout_(std::isfinite(quitWaitTimeout) && quitWaitTimeout > 0 ? quitWaitTimeout
                                                                             : kAUDefaultQuitWaitTimeout),
      completion_(std::move(completion)) {}

AUWaitForProcess::~AUWaitForProcess() {
  std::unique_ptr<dispatch::ProcessExitSource> source;
  std::optional<dispatch::RunLoop::SourceId> timer;
  {
    std::lock_guard lock(mutex_);
    source = std::move(deathSource_);
    timer = deathWatchTimeout_;
    deathWatchTimeout_.reset();
  }
  source.reset();
  if (timer) {
    loop_->removeSource(*timer);
  }
}

AUWaitForProcess::Completion AUWaitForProcess::takeCompletion() {
  Completion taken = std::move(completion_);
  // A moved-from std::function is left in an unspecified state, so it is emptied explicitly;
  // callers test for empty to call the completion at most once.
  completion_ = nullptr;
  return taken;
}

void AUWaitForProcess::wait() {
  LUM_LOG_INFO << "[AUWaitForProcess wait] - waiting for pid " << pid_;
  // The completion runs inside wait() here, before it returns, and no source or timer is made. The
  // same holds for the failure path below, which reports false.
  if (pid_ < 1) {
    LUM_LOG_INFO << "[AUWaitForProcess wait] - Nothing to wait for: process is already gone";
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      completion = takeCompletion();
    }
    if (completion) {
      completion(true);
    }
    return;
  }
  std::weak_ptr<AUWaitForProcess> weak = weak_from_this();
  std::unique_ptr<dispatch::ProcessExitSource> source;
  try {
    // The exit callback only posts to the loop, so processExited runs there whichever thread the
    // source reports on.
    source = std::make_unique<dispatch::ProcessExitSource>(pid_, [weak, loop = loop_](int) {
      loop->perform([weak] {
        if (const auto self = weak.lock()) {
          self->processExited();
        }
      });
    });
  } catch (const std::exception& error) {
    LUM_LOG_ERROR << "[AUWaitForProcess wait] - could not instantiate an event source: " << error.what();
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      completion = takeCompletion();
    }
    if (completion) {
      completion(false);
    }
    return;
  }
  // The source and the timer id are stored under one lock, so a handler never finds just one of
  // them set.
  std::lock_guard lock(mutex_);
  deathSource_ = std::move(source);
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(quitWaitTimeout_));
  // The id is known only once addTimer returns, after the callback has been built. Both therefore
  // share this cell, which starts at 0 and is filled by the assignment below.
  auto timer = std::make_shared<dispatch::RunLoop::SourceId>(0);
  *timer = loop_->addTimer(delay, false, [weak, timer] {
    if (const auto self = weak.lock()) {
      self->timedOut(*timer);
    }
  });
  deathWatchTimeout_ = *timer;
}

void AUWaitForProcess::processExited() {
  LUM_LOG_INFO << "[AUWaitForProcess wait] - queuing up wait for process";
  Completion completion;
  std::optional<dispatch::RunLoop::SourceId> timer;
  std::unique_ptr<dispatch::ProcessExitSource> source;
  {
    std::lock_guard lock(mutex_);
    completion = takeCompletion();
    timer = deathWatchTimeout_;
    deathWatchTimeout_.reset();
    source = std::move(deathSource_);
  }
  if (timer) {
    loop_->removeSource(*timer);
  }
  source.reset();
  if (completion) {
    // The completion is posted rather than called, so this method has returned before user code
    // runs. The task holds the completion itself, not the waiter.
    loop_->perform([completion] { completion(true); });
  }
}

void AUWaitForProcess::timedOut(dispatch::RunLoop::SourceId timer) {
  LUM_LOG_ERROR << "[AUWaitForProcess timedOut:] - Timed out waiting for process to quit";
  Completion completion;
  std::unique_ptr<dispatch::ProcessExitSource> source;
  {
    std::lock_guard lock(mutex_);
    // A timer id that differs from the stored one is only logged, and the wait still ends. If the
    // exit was handled first, the completion is already empty and nothing is called.
    if (deathWatchTimeout_ != timer) {
      LUM_LOG_ERROR << "[AUWaitForProcess timedOut:] - timer " << timer << " is not expected "
                    << (deathWatchTimeout_ ? std::to_string(*deathWatchTimeout_) : std::string("(null)"));
    }
    deathWatchTimeout_.reset();
    source = std::move(deathSource_);
    completion = takeCompletion();
  }
  source.reset();
  if (completion) {
    completion(false);
  }
}

}  // namespace kiv::au
