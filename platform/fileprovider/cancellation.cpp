/*
 * Runs each callback at most once per registration, with the mutex deciding whether cancel() or
 * onCancel() runs it.
 */
#include "platform/fileprovider/cancellation.h"

namespace kiv::platform::fileprovider {

void Cancellation::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.exchange(true)) {
      return;
    }
    callbacks.swap(callbacks_);
  }
  // The lock is released by now, so a callback may itself call onCancel() without deadlock.
  for (auto& callback : callbacks) {
    callback();
  }
}

void Cancellation::onCancel(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace kiv::platform::fileprovider
