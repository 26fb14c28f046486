// Tells the engine which of the domain's items the system keeps materialized. So far it only
// takes the system's change reports and its invalidation: the materialized-items enumerator is
// not read yet, so the engine is told nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

class IPCManager;

// Thread-safe.
class MaterializedSetEnumeratorObserver {
 public:
  static constexpr const char* kQueueLabel = "com.kiv.desktop.materialized_set_enumerator_observer";

  // `fileProviderManager` is the domain's manager; never null.
  MaterializedSetEnumeratorObserver(std::shared_ptr<IPCManager> ipcManager,
                                    std::shared_ptr<kp::fileprovider::Manager> fileProviderManager);
  MaterializedSetEnumeratorObserver(const MaterializedSetEnumeratorObserver&) = delete;
  MaterializedSetEnumeratorObserver& operator=(const MaterializedSetEnumeratorObserver&) = delete;

  // The system reports that the set has changed; ignored once invalidated.
  void enumeratedSetDidChange();
  // Stops the observer for good; idempotent.
  void invalidate();
  bool isInvalidated() const { return invalidated_.load(); }
  std::string description() const;

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<kp::fileprovider::Manager> fileProviderManager_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  std::atomic<bool> invalidated_{false};
};

}  // namespace kiv::extension
