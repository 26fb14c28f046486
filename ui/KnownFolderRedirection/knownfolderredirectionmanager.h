// The menu-bar side of known-folder redirection: opens the setup window, turns the user's choice
// into setFolderSyncEnabled, follows the states the sync application reports and shows the
// success and error windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/IPC/syncipcdelegates.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionviewmodel.h"
#include "ui/Views/basehostingwindow.h"

namespace kiv::ui {

class AppContext;

// Main thread only.
class KnownFolderRedirectionManager : public BaseHostingWindow, public SyncIPCFolderSyncDelegate {
 public:
  // What the manager asks of the application; empty members take the running application's.
  struct Environment {
    // The answer of setFolderSyncEnabled, {success, errorMessage}; nothing without a link to the
    // sync application; throws when the call fails.
    struct Result {
      bool success = false;
      std::optional<std::string> errorMessage;
    };
    std::function<std::optional<Result>(bool enabled)> setFolderSyncEnabled;
    // The preference "preferences/known_folder_redirection_active" and whether the drive is on an
    // external volume.
    std::function<std::optional<bool>()> redirectionActivePreference;
    std::function<bool()> externalDriveConfigured;
    // The drive's root folder ("" when unknown), the transfers window, revealing a file URL in the
    // file viewer, and the volume model's redirection flag.
    std::function<std::string()> kivFolderPath;
    std::function<void()> showTransfers;
    std::function<void(const std::string& url)> revealInFileViewer;
    std::function<void(bool active)> redirectionActiveChanged;
    // The application whose link, folder, transfers window and volume model the operations left
    // unset use.
    std::weak_ptr<AppContext> context;
  };

  explicit KnownFolderRedirectionManager(Environment environment = {});

  // Brings the open setup or success window forward, or makes and shows the setup window.
  virtual void showKnownFolderRedirectionSetupWindow();
  // SyncIPCFolderSyncDelegate.
  void folderSyncStateChanged(std::int32_t state, std::int32_t errorCode) override;
  void windowWillClose(const kiv::platform::ui::Window& window) override;

  const std::shared_ptr<KnownFolderRedirectionViewModel>& viewModel() const { return viewModel_; }
  const std::shared_ptr<kiv::platform::ui::Window>& errorWindowController() const {
    return errorWindowController_;
  }
  bool isRedirectInProgress() const { return isRedirectInProgress_; }
  bool isReleaseInProgress() const { return isReleaseInProgress_; }

  // The drive's "Kiv Drive Redirected Folders" folder as a file URL; nothing when the drive's root
  // is unknown.
  std::optional<std::string> redirectedParentFolderURL() const;

 private:
  void createAndShowKnownFolderRedirectionSetupWindow();
  void handleCancelAction();
  void handleSaveAction(bool isEnabled);
  void enableKnownFolderRedirection();
  void disableKnownFolderRedirection();
  void handleStateChange(std::int32_t state, std::int32_t errorCode);
  void handleRedirectedState();
  void showSuccessWindow();
  void showErrorWindow(const std::string& errorMessage);
  // Shows a prepared window as the owned one and activates the application.
  void present(const std::shared_ptr<kiv::platform::ui::Window>& window);

  Environment environment_;
  std::shared_ptr<KnownFolderRedirectionViewModel> viewModel_;
  std::shared_ptr<kiv::platform::ui::Window> errorWindowController_;
  bool isRedirectInProgress_ = false;
  bool isReleaseInProgress_ = false;
};

}  // namespace kiv::ui
