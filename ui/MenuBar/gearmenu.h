// The gear menu: the account, About, the problem items, the web app, preferences, help, log out,
// update and quit, brought up to date each time it opens. The status item and the search window
// each show a copy of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/IPC/syncipcdelegates.h"

namespace kiv::platform::ui {
class Menu;
class WindowController;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AppContext;
class WindowController;

class GearMenuController : public SyncIPCStatusDelegate,
                           public std::enable_shared_from_this<GearMenuController> {
 public:
  // The fixed tags of the items.
  enum Tag : std::int64_t {
    kTagOther = 0,
    kTagProblemItems = 1,
    kTagOpenFolder = 2,
    kTagOpenWeb = 3,
    kTagLogout = 4,
    kTagUpdate = 5,
    kTagHelp = 6,
    kTagHelpCenter = 7,
    kTagSendLogs = 8,
    kTagPreferences = 9,
    kTagExternalDrive = 10,
    kTagExternalDriveSeparator = 11,
    kTagUserName = 12,
    kTagAccountName = 13,
    kTagAccountSeparator = 14,
  };

  // The application's context: its names, managers and the quit and update actions.
  explicit GearMenuController(std::weak_ptr<AppContext> context);

  const std::string helpCenterURL;

  // A new copy of the menu. Main thread.
  std::shared_ptr<kiv::platform::ui::Menu> generateGearMenu();
  // Visibility, enabled state, titles and views for the current state. Main thread.
  void updateMenu(kiv::platform::ui::Menu& menu);

  // Opens the problem-items window and activates the application. Main thread.
  void showProblemItems();

  // SyncIPCStatusDelegate: stored later on the main queue.
  void loginStatus(std::int32_t status) override;
  void onlineStatus(std::int32_t status) override;
  std::int32_t loginStatusValue() const { return loginStatus_; }
  std::int32_t onlineStatusValue() const { return onlineStatus_; }

  // The item actions (main thread).
  void aboutKivItemSelected();
  void problemItemsMenuItemSelected();
  void openWebappMenuItemSelected();
  void preferencesMenuItemSelected();
  void helpCenterMenuItemSelected();
  void sendFeedback();
  void logoutMenuItemSelected();
  void updateMenuItemSelected();
  void quitMenuItemSelected();
  void openKivFolderMenuItemSelected();

  const std::shared_ptr<WindowController>& aboutWindowController() const { return aboutWindowController_; }

 private:
  const std::weak_ptr<AppContext> context_;
  std::shared_ptr<WindowController> aboutWindowController_;
  std::atomic<std::int32_t> onlineStatus_{0};
  std::atomic<std::int32_t> loginStatus_{1};
};

}  // namespace kiv::ui
