#include "tarnel/runtime/process/processwatcherbase.h"

#include <stdexcept>

#include "platform/dispatch/processexitsource.h"
#include "shared/logging/log.h"

namespace kiv {

ProcessWatcherBase::ProcessWatcherBase(int pid, const std::function<void(int)>& callback)
    : pid_(pid), callback_(callback) {
  if (!callback_) {
    throw std::invalid_argument("process watcher callback is empty");
  }
  KIV_LOG_INFO << "Started watching process with pid: " << pid_;
  exitSource_ = std::make_unique<platform::dispatch::ProcessExitSource>(
      pid_, [this](int status) { processExitEvent(status); });
}

ProcessWatcherBase::~ProcessWatcherBase() {
  std::function<void(int)> doNothing = [](int) {};
  {
    MutexLock lock(mutex_);
    std::swap(callback_, doNothing);
    doNothing = nullptr;  // the real callback is destroyed under the lock
  }
  // Waits out an exit event that is already being handled, so none touches this object later.
  exitSource_->cancel();
  KIV_LOG_INFO << "Process " << pid_ << " Watcher is being disposed.";
}

void ProcessWatcherBase::processExitEvent(int status) {
  MutexLock lock(mutex_);
  callback_(status);
}

}  // namespace kiv
