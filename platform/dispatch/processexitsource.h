// Watches one process for its exit and calls a handler once, on a thread of this layer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

namespace kiv::platform::dispatch {

// The handler receives the raw wait status when the process was our child (reaped here),
// and 0 when it was not. A process that is already gone when the source is made counts as
// exited at once. The handler never runs inside the constructor.
class ProcessExitSource {
 public:
  using Handler = std::function<void(int status)>;

  // Throws std::invalid_argument for a pid below 1 and std::system_error when the process
  // cannot be watched.
  ProcessExitSource(pid_t pid, Handler handler);
  // cancel().
  ~ProcessExitSource();
  ProcessExitSource(const ProcessExitSource&) = delete;
  ProcessExitSource& operator=(const ProcessExitSource&) = delete;

  // Once it returns, the handler is not running and never will. Waits for a handler that
  // is running on another thread; from inside the handler it only prevents nothing further,
  // as the handler runs once anyway.
  void cancel();

  pid_t pid() const { return pid_; }

 private:
  struct State;
  const pid_t pid_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::dispatch
