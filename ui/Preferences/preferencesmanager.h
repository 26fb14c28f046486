// The owner of the preferences window: opens it (or brings it forward), keeps the copy-shared-link
// setting the sync application holds, and hands the other settings to the managers of their
// windows.
#pragma once

#include <memory>

#include "ui/Views/basehostingwindow.h"

namespace kiv::ui {

class AppContext;
class VolumeManager;

// Main thread only.
class PreferencesManager : public BaseHostingWindow {
 public:
  // `context`: the application's names, switches and the managers the rows open.
  PreferencesManager(std::shared_ptr<VolumeManager> volumeManager, std::weak_ptr<AppContext> context);

  const std::shared_ptr<VolumeManager>& volumeManager() const { return volumeManager_; }
  // True means that copying a shared link opens the sharing window.
  bool openShareDialogOnCopySharedLink() const { return openShareDialogOnCopySharedLink_; }
  void setOpenShareDialogOnCopySharedLink(bool on);

  // Reloads the volume configuration and the share setting, then opens the window or brings it
  // forward.
  void showPreferencesWindow();
  void loadOpenShareDialogPreference();
  // Sends the setting to skip the share dialog to the sync application; a failure is only logged.
  void persistSkipShareDialogPreference(bool skip);

  // The application the rows show and open.
  const std::weak_ptr<AppContext>& context() const { return context_; }

  // The rows' actions.
  void handleHideUnhideAction();
  void handleExternalDriveAction();
  // Returns at once; the setup window opens from the main queue.
  void handleKnownFolderRedirectionAction();

 private:
  void createAndShowPreferencesWindow();

  std::shared_ptr<VolumeManager> volumeManager_;
  const std::weak_ptr<AppContext> context_;
  bool openShareDialogOnCopySharedLink_ = true;
};

}  // namespace kiv::ui
