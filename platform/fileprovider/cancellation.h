// The giving up of one request that waits for kivfpd (a program interrupted in a read of the
// mount, a file manager's read abandoned): set once, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace kiv::platform::fileprovider {

// Thread-safe. Callbacks added after the cancellation run at once, on the adding thread.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Runs `callback` once on cancellation, on the cancelling thread; callbacks not run yet are
  // dropped with the object.
  void onCancel(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;  // guards callbacks_
  std::atomic<bool> cancelled_{false};
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace kiv::platform::fileprovider
