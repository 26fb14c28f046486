/*
 * Runs queued tasks on one worker thread. pushTask appends under the wake mutex, popTasks hands
 * the worker the whole queue as a batch, and runTasks works through the batch without the lock, so
 * tasks may push further tasks. The exit signal is checked before each batch and each task. stop()
 * ends the worker by interrupting and joining it.
 */
#include "tarnel/runtime/taskexecutor.h"

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

TaskExecutor::TaskExecutor(const std::string& name, ExitSignal& exitSignal)
    : exitSignal_(exitSignal),
      name_(name),
      wake_(std::make_shared<WakeState>()),
      interrupter_(exitSignal, name) {
  start();
}

TaskExecutor::~TaskExecutor() {
  KIV_LOG_DEBUG << name_ << " task executor is being destructed";
  stop(true);
}

void TaskExecutor::start() {
  // The thread runs before the interrupter knows it, so runTasks first waits for the registration
  // on the next line.
  thread_ = std::make_shared<ScopedThread>([this] { runTasks(); });
  interrupter_.setThread(thread_);
}

void TaskExecutor::pushTask(std::function<void()>&& task) {
  {
    BoostMutexLock lock(wake_->mutex);
    tasks_.push_back(std::move(task));
  }
  wake_->cv.notify_one();
}

std::vector<std::function<void()>> TaskExecutor::popTasks() {
  BoostMutexLock lock(wake_->mutex);
  while (tasks_.empty()) {
    // Checked under the mutex on every round, so an empty result means that the exit has fired.
    if (exitSignal_.isExitTriggered()) {
      break;
    }
    wake_->cv.wait(lock.native());
  }
  return std::exchange(tasks_, {});
}

void TaskExecutor::runTasks() {
  try {
    KIV_LOG_INFO << "Starting " << name_ << " thread";
    interrupter_.waitUntilThreadRegisteredAndThrowIfExitRequested();
    // The slot holds its own share of wake_ and not this, so it can still run while the executor
    // goes away.
    ScopedExitSignalConnection wakeOnExit(
        exitSignal_.connect([wake = wake_] { wake->cv.notify_all(); }, &wake_->mutex));
    for (;;) {
      if (exitSignal_.isExitTriggered()) {
        KIV_LOG_INFO << name_ << " thread detected exitsignal and will exit";
        break;
      }
      std::vector<std::function<void()>> batch = popTasks();
      for (auto& task : batch) {
        if (exitSignal_.isExitTriggered()) {
          continue;
        }
        task();
        // Lets stop() end the worker between two tasks even if the tasks have no interruption
        // point. The rest of the batch is then destroyed unrun.
        boost::this_thread::interruption_point();
      }
    }
  } catch (const boost::thread_interrupted&) {
    KIV_LOG_INFO << name_ << " thread was interrupted and will exit";
  } catch (...) {
    // Once the exit has fired, a failure is only logged and does not replace the reason for the
    // exit.
    if (exitSignal_.isExitTriggered()) {
      KIV_LOG_WARNING << name_
                      << " thread error during shutdown: " << currentExceptionDiagnosticInformation();
    } else {
      KIV_LOG_ERROR << name_
                    << " thread had an unexpected error: " << currentExceptionDiagnosticInformation();
      endEngineForThreadFailure(exitSignal_, name_);
    }
  }
}

// The destructor calls this again after an explicit stop, so a second call must be harmless.
void TaskExecutor::stop(bool disableInterruption) {
  interrupter_.connection.reset();
  interruptAndJoin(thread_, disableInterruption);
}

}  // namespace kiv
