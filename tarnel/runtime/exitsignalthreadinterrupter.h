// Binds one worker thread to the exit signal: the firing interrupts the thread, whether it
// comes before the thread was started, before it was registered, or while it works.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

// Order of use: construct; start the thread; setThread(thread) once; the thread's body
// begins with waitUntilThreadRegisteredAndThrowIfExitRequested(). To stop, the owner resets
// `connection` first, then interrupts and joins the thread.
class ExitSignalThreadInterrupter : private NonCopyable {
 public:
  // Shared with the slot, which may run after the interrupter is gone.
  struct CallbackState {
    explicit CallbackState(const std::string& name) : name(name) {}
    Mutex mutex;
    const std::string name;
    std::weak_ptr<ScopedThread> thread KIV_GUARDED_BY(mutex);
    bool exitRequested KIV_GUARDED_BY(mutex) = false;
  };

  ExitSignalThreadInterrupter(ExitSignal& exitSignal, const std::string& name);
  ~ExitSignalThreadInterrupter();

  void setThread(const std::shared_ptr<ScopedThread>& thread);

  // On the worker thread, before any work: returns, or throws boost::thread_interrupted when
  // the exit was requested or an interruption is pending.
  void waitUntilThreadRegisteredAndThrowIfExitRequested() const;

 private:
  std::shared_ptr<CallbackState> state_;
  std::promise<void> registered_;
  std::shared_future<void> registeredFuture_;

 public:
  // The interrupter's slot on the exit signal; owners reset it when they stop the thread.
  std::unique_ptr<ScopedExitSignalConnection> connection;
};

}  // namespace kiv
