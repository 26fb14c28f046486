// The removal of the older sync product once onboarding is out of the way. Only its start is
// here so far: each start is logged and counted; the removal flow comes with the updater's work.
#pragma once

#include <atomic>

namespace kiv::ui {

class SyncCleanupManager {
 public:
  // The one instance, made on first use. Any thread.
  static SyncCleanupManager& shared();
  // May be called several times in one process.
  void start();
  int startCount() const { return starts_; }

 private:
  std::atomic<int> starts_{0};
};

}  // namespace kiv::ui
