// A named worker thread that runs queued tasks one at a time, first in, first out, until
// the exit signal fires or the executor is destroyed.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/exitsignalthreadinterrupter.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

// Guarantees: tasks run on the executor's one thread, never concurrently, in the order their
// pushes took the lock; a task pushed by a task runs after the rest of the current batch.
// Once the exit signal has fired no further task runs; tasks still queued then, or at
// destruction, are destroyed without running. A task that throws before the exit has fired
// ends the engine (report on standard error, exit signal fired with the exception).
class TaskExecutor : private NonCopyable {
 public:
  // Starts the worker thread.
  TaskExecutor(const std::string& name, ExitSignal& exitSignal);
  // Stops and joins the worker; must not run on the worker itself.
  ~TaskExecutor();

  // Any thread; never waits for the worker.
  void pushTask(std::function<void()>&& task);

  // Stops and joins the worker; with true the caller's own interruption is off during the
  // join. Must not run on the worker itself.
  void stop(bool disableInterruption);

 private:
  void start();
  std::vector<std::function<void()>> popTasks();
  void runTasks();

  // Shared with the exit slot, which a firing thread may still be running while the
  // executor is destroyed.
  struct WakeState {
    BoostMutex mutex;
    boost::condition_variable cv;
  };

  ExitSignal& exitSignal_;
  const std::string name_;
  const std::shared_ptr<WakeState> wake_;
  std::vector<std::function<void()>> tasks_ KIV_GUARDED_BY(wake_->mutex);
  std::shared_ptr<ScopedThread> thread_;
  ExitSignalThreadInterrupter interrupter_;
};

}  // namespace kiv
