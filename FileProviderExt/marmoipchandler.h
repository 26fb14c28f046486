// The notification channel of the outside test client Marmo, opened only while config.plist sets
// "EnableMarmoIPC". The platform has no distributed notification center yet: the handler keeps
// its three observer slots and the requests it would observe, and answers none.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::extension {

// The extension's side of the Marmo requests (thumbnail, uploading-status and problem-overlay
// checks); their operations come with the items and thumbnails they look at.
class MarmoToFpeDelegate {
 public:
  virtual ~MarmoToFpeDelegate() = default;
};

class MarmoIPCHandler {
 public:
  static constexpr const char* kFetchThumbnail = "com.kiv.drive.fpe.fetchthumbnail";
  static constexpr const char* kGetItemUploadingStatus = "com.kiv.drive.fpe.getitemuploadingstatus";
  static constexpr const char* kGetItemHasProblemIconOverlay =
      "com.kiv.drive.fpe.getitemhasproblemiconoverlay";

  explicit MarmoIPCHandler(std::weak_ptr<MarmoToFpeDelegate> delegate) : delegate_(std::move(delegate)) {}

  // Registers the three observers (replacing any held before).
  void startListening();
  // Removes those that are registered.
  void stopListening();
  bool isListening() const;

 private:
  std::weak_ptr<MarmoToFpeDelegate> delegate_;
  mutable std::mutex mutex_;  // guards the slots
  // The notification each observer slot watches while it is registered.
  std::optional<std::string> marmoThumbnailObserver_;
  std::optional<std::string> marmoUploadingStatusObserver_;
  std::optional<std::string> marmoItemHasProblemIconOverlayObserver_;
};

}  // namespace kiv::extension
