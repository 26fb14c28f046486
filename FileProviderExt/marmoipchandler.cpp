#include "FileProviderExt/marmoipchandler.h"

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

void MarmoIPCHandler::startListening() {
  KIVFP_LOG_INFO << "Setting up Distributed Notification listeners";
  std::lock_guard<std::mutex> lock(mutex_);
  marmoThumbnailObserver_ = kFetchThumbnail;
  marmoUploadingStatusObserver_ = kGetItemUploadingStatus;
  marmoItemHasProblemIconOverlayObserver_ = kGetItemHasProblemIconOverlay;
}

void MarmoIPCHandler::stopListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  const struct {
    std::optional<std::string>& slot;
    const char* unset;
  } slots[] = {
      {marmoThumbnailObserver_, "Thumbnail Observer not set, doing nothing"},
      {marmoUploadingStatusObserver_, "Uploading Status Observer not set, doing nothing"},
      {marmoItemHasProblemIconOverlayObserver_, "Problem Icon Overlay Observer not set, doing nothing"},
  };
  for (const auto& s : slots) {
    if (s.slot) {
      s.slot.reset();
    } else {
      KIVFP_LOG_INFO << s.unset;
    }
  }
}

bool MarmoIPCHandler::isListening() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return marmoThumbnailObserver_ && marmoUploadingStatusObserver_ && marmoItemHasProblemIconOverlayObserver_;
}

}  // namespace kiv::extension
