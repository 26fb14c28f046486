// A counting semaphore: what one thread hands another when it has done a step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kiv::platform::dispatch {

// Thread-safe. signal() adds one; wait() takes one, blocking while the count is zero.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t count = 0) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  // False when the time passed before a count could be taken.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return count_ > 0; })) {
      return false;
    }
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable changed_;
  std::int64_t count_;
};

}  // namespace kiv::platform::dispatch

namespace kp = kiv::platform;
