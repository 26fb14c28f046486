// The model that the known-folder redirection setup window draws: the toggle, the request state
// and what follows from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kiv::ui {

// The order is the value.
enum class KnownFolderRedirectionState { idle, claiming, releasing, redirected, unavailable, error };

// The states and error codes that the sync application reports with folderSyncStateChanged.
namespace knownfoldersync {
inline constexpr std::int32_t kUnavailable = 0;
inline constexpr std::int32_t kAvailable = 1;
inline constexpr std::int32_t kClaiming = 2;
inline constexpr std::int32_t kRedirected = 3;
inline constexpr std::int32_t kError = 4;
inline constexpr std::int32_t kErrorNone = 0;
inline constexpr std::int32_t kErrorMigrationInterrupted = 1;
}  // namespace knownfoldersync

// Main thread only. Every change of a published field calls the observer.
class KnownFolderRedirectionViewModel {
 public:
  explicit KnownFolderRedirectionViewModel(bool initialState);

  bool isKnownFolderRedirectionActive() const { return isKnownFolderRedirectionActive_; }
  void setKnownFolderRedirectionActive(bool active);
  KnownFolderRedirectionState state() const { return state_; }
  void setState(KnownFolderRedirectionState state);
  // The redirection preference when the model was made.
  bool initialState() const { return initialState_; }

  bool isInProgress() const;
  bool isToggleButtonDisabled() const;
  const std::string& progressMessage() const;
  bool isSaveDisabled() const;

  // A state the sync application reported (knownfoldersync values); ERROR belongs to handleError().
  void handleStateChange(std::int32_t state);
  void handleError(std::int32_t errorCode);
  void handleEnableRequestFailure();
  void handleDisableRequestFailure();

  // Told after each change of a published field (the setup window redraws).
  void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  void changed();

  bool isKnownFolderRedirectionActive_;
  KnownFolderRedirectionState state_ = KnownFolderRedirectionState::idle;
  const bool initialState_;
  std::function<void()> observer_;
};

}  // namespace kiv::ui
