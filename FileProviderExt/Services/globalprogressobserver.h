// Watches the system's overall progress of uploads or of downloads for the domain and reports
// when all transfers of its direction are done. So far it only records that report on its queue:
// the system's global progress is not read yet.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

class IPCManager;

enum class GlobalProgressDirection { uploading, downloading };
// "uploading" or "downloading".
const char* rawValue(GlobalProgressDirection direction);

// Thread-safe. Observes from creation until stopObserving().
class GlobalProgressObserver : public std::enable_shared_from_this<GlobalProgressObserver> {
 public:
  GlobalProgressObserver(std::shared_ptr<IPCManager> ipcManager,
                         std::shared_ptr<kp::fileprovider::Manager> manager,
                         GlobalProgressDirection direction);
  GlobalProgressObserver(const GlobalProgressObserver&) = delete;
  GlobalProgressObserver& operator=(const GlobalProgressObserver&) = delete;

  GlobalProgressDirection direction() const { return direction_; }
  // "com.kiv.desktop.global_progress_observer." + the direction.
  kp::dispatch::Queue& queue() { return *queue_; }

  // Queues, on queue() and only while this observer still exists, the report that every transfer
  // of the direction is done.
  void reportAllTransfersCompleted();
  // Ends the observation; idempotent.
  void stopObserving();
  bool isObserving() const { return observing_.load(); }

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<kp::fileprovider::Manager> manager_;
  const GlobalProgressDirection direction_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  std::atomic<bool> observing_{true};
};

}  // namespace kiv::extension
