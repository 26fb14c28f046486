/*
 * Keeps the counts, the cancelled flag and the callbacks of a progress behind one mutex. Each
 * setter of a count changes its field in an inner block, so that the lock is released before
 * notify() calls the observers. The mutex is not recursive: a callback run under it would deadlock
 * on its first read of the progress.
 */
#include "platform/foundation/progress.h"

#include <algorithm>
#include <vector>

namespace kiv::platform {

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

// Observers are told even when the new value equals the old one.
void Progress::setTotalUnitCount(std::int64_t units) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = units;
  }
  notify();
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t units) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completed_ = units;
  }
  notify();
}

std::optional<std::int64_t> Progress::fileTotalCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileTotal_;
}

void Progress::setFileTotalCount(std::optional<std::int64_t> files) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileTotal_ = files;
  }
  notify();
}

std::optional<std::int64_t> Progress::fileCompletedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileCompleted_;
}

void Progress::setFileCompletedCount(std::optional<std::int64_t> files) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileCompleted_ = files;
  }
  notify();
}

double Progress::fractionCompleted() const {
  // Both counts are read under one lock, so the fraction belongs to a single state.
  std::lock_guard<std::mutex> lock(mutex_);
  if (total_ <= 0) {
    return 0;
  }
  return std::clamp(static_cast<double>(completed_) / static_cast<double>(total_), 0.0, 1.0);
}

bool Progress::isFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_ > 0 && completed_ >= total_;
}

bool Progress::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A caller that loses the race returns here, possibly while the winner's handler is still
    // running.
    if (cancelled_) {
      return;
    }
    cancelled_ = true;
    // Taking the handler under the lock gives it to one caller; it then runs before the observers
    // are told.
    handler = std::move(cancellationHandler_);
    cancellationHandler_ = nullptr;
  }
  if (handler) {
    handler();
  }
  notify();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // cancel() sets the flag and takes the handler under this same lock, so a handler is either
    // stored in time for it or run below, never lost between the two.
    if (!cancelled_) {
      cancellationHandler_ = std::move(handler);
      return;
    }
  }
  if (handler) {
    handler();
  }
}

Progress::ObserverToken Progress::addObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

// An unknown token is ignored. A notify() that has already copied the observer may still call it
// after this returns.
void Progress::removeObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(token);
}

void Progress::notify() {
  // The copy lets observers add or remove observers while the loop runs; such changes count from
  // the next notification.
  std::vector<Observer> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observers.reserve(observers_.size());
    for (const auto& [token, observer] : observers_) {
      observers.push_back(observer);
    }
  }
  for (const auto& observer : observers) {
    observer(*this);
  }
}

}  // namespace kiv::platform
