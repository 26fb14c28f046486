// Calls a callback once when a watched process exits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

namespace platform::dispatch {
class ProcessExitSource;
}

class ProcessWatcherBase : private NonCopyable {
 public:
  // Watching is live when the constructor returns. The callback gets the raw wait status of
  // the process: 0 when it was not a child of the engine. It runs on a thread of the
  // platform layer, never after the destructor has begun; a callback that throws ends the
  // process with a report on standard error.
  ProcessWatcherBase(int pid, const std::function<void(int)>& callback);
  // Waits for a callback that is running; so it must not run inside the callback itself.
  virtual ~ProcessWatcherBase();

 private:
  void processExitEvent(int status);

  const int pid_;
  std::unique_ptr<platform::dispatch::ProcessExitSource> exitSource_;
  Mutex mutex_;
  std::function<void(int)> callback_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
