#include "FileProviderExt/Services/globalprogressobserver.h"

#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

const char* rawValue(GlobalProgressDirection direction) {
  return direction == GlobalProgressDirection::uploading ? "uploading" : "downloading";
}

GlobalProgressObserver::GlobalProgressObserver(std::shared_ptr<IPCManager> ipcManager,
                                               std::shared_ptr<kp::fileprovider::Manager> manager,
                                               GlobalProgressDirection direction)
    : ipcManager_(std::move(ipcManager)),
      manager_(std::move(manager)),
      direction_(direction),
      queue_(kp::dispatch::Queue::serial(std::string("com.kiv.desktop.global_progress_observer.") +
                                         rawValue(direction))) {}

void GlobalProgressObserver::reportAllTransfersCompleted() {
  std::weak_ptr<GlobalProgressObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) {
      KIVFP_LOG_INFO << "All " << rawValue(self->direction_) << " transfers completed";
    }
  });
}

void GlobalProgressObserver::stopObserving() {
  if (observing_.exchange(false)) {
    KIVFP_LOG_INFO << "Stopped observing global " << rawValue(direction_) << " progress";
  }
}

}  // namespace kiv::extension
