// Waits for one process to end, at most a given time, on a run loop: the completion tells whether
// the process ended (true) or the time ran out or the process could not be watched (false).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/processexitsource.h"
#include "platform/dispatch/runloop.h"

namespace kiv::au {

inline constexpr double kAUDefaultQuitWaitTimeout = 300.0;

// Lives in a shared pointer; everything it calls runs on the loop's thread. The completion runs
// at most once; dropping the waiter cancels the wait without calling it.
class AUWaitForProcess : public std::enable_shared_from_this<AUWaitForProcess> {
 public:
  using Completion = std::function<void(bool ended)>;

  static std::shared_ptr<AUWaitForProcess> make(std::shared_ptr<kp::dispatch::RunLoop> loop, pid_t pid,
                                                Completion completion,
                                                double quitWaitTimeout = kAUDefaultQuitWaitTimeout);
  ~AUWaitForProcess();
  AUWaitForProcess(const AUWaitForProcess&) = delete;
  AUWaitForProcess& operator=(const AUWaitForProcess&) = delete;

  // Starts watching; a pid below 1 completes with true at once.
  void wait();
  // The timer's end: completes with false unless the process ended first.
  void timedOut(kp::dispatch::RunLoop::SourceId timer);

  pid_t pid() const { return pid_; }
  double quitWaitTimeout() const { return quitWaitTimeout_; }

 private:
  AUWaitForProcess(std::shared_ptr<kp::dispatch::RunLoop> loop, pid_t pid, Completion completion,
                   double quitWaitTimeout);
  void processExited();
  // Takes the completion once; empty afterwards. Needs mutex_.
  Completion takeCompletion();

  const std::shared_ptr<kp::dispatch::RunLoop> loop_;
  const pid_t pid_;
  const double quitWaitTimeout_;

  std::mutex mutex_;  // guards the fields below
  Completion completion_;
  std::unique_ptr<kp::dispatch::ProcessExitSource> deathSource_;
  std::optional<kp::dispatch::RunLoop::SourceId> deathWatchTimeout_;
};

}  // namespace kiv::au
