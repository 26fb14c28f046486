/*
 * Interrupts a worker thread on the exit signal, even when the firing precedes the thread's
 * registration. The slot and setThread() meet in a shared state under one mutex, so whichever
 * comes second sees what the first left there and interrupts. The worker waits on a future until
 * setThread() is through, then checks the same state before it works.
 */
#include "tarnel/runtime/exitsignalthreadinterrupter.h"

#include "shared/logging/log.h"

namespace kiv {

ExitSignalThreadInterrupter::ExitSignalThreadInterrupter(ExitSignal& exitSignal, const std::string& name)
    : state_(std::make_shared<CallbackState>(name)), registeredFuture_(registered_.get_future().share()) {
  connection = std::make_unique<ScopedExitSignalConnection>(exitSignal.connect([state = state_] {
    MutexLock lock(state->mutex);
    state->exitRequested = true;
    if (auto thread = state->thread.lock()) {
      KIV_LOG_INFO << "Exit signal interrupting " << state->name << " thread";
      thread->interrupt();
    } else {
      KIV_LOG_INFO << "Exit signal requested before " << state->name << " thread was registered";
    }
  }));
  // A firing on another thread may have claimed the slot without having run it yet; setting the
  // flag here lets setThread() see the exit regardless.
  if (exitSignal.isExitTriggered()) {
    MutexLock lock(state_->mutex);
    state_->exitRequested = true;
  }
}

ExitSignalThreadInterrupter::~ExitSignalThreadInterrupter() {
  connection.reset();
}

void ExitSignalThreadInterrupter::setThread(const std::shared_ptr<ScopedThread>& thread) {
  {
    MutexLock lock(state_->mutex);
    state_->thread = thread;
    if (state_->exitRequested) {
      KIV_LOG_INFO << "Exit signal already requested. Interrupting " << state_->name
                   << " thread after registration";
      thread->interrupt();
    }
  }
  // Releases the worker only after the thread is stored; a second call would throw, as a promise
  // can be set once.
  registered_.set_value();
}

void ExitSignalThreadInterrupter::waitUntilThreadRegisteredAndThrowIfExitRequested() const {
  // A std future's wait is no Boost interruption point, so an interrupt that arrives meanwhile
  // stays pending until the call at the end.
  registeredFuture_.wait();
  {
    MutexLock lock(state_->mutex);
    if (state_->exitRequested) {
      KIV_LOG_INFO << state_->name << " thread detected exit signal before running work";
      throw boost::thread_interrupted();
    }
  }
  boost::this_thread::interruption_point();
}

}  // namespace kiv
