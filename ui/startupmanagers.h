// The managers that start-up creates and owns, in the least form start-up needs of them; the work
// on onboarding, preferences, storage, updates and windows completes each in place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationmanager.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionmanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/Preferences/preferencesmanager.h"

namespace kiv::ui {

class AppDelegate;

// The auto-updater's message handler. Its creation would register it for the auto-updater's
// update-available notification, and it asks the auto-updater to install on quit; the auto-updater's
// client comes with the update work, so until then that request fails at once. Main thread only.
class AUIPCHandler {
 public:
  // The in-process notification posted when the auto-updater reports an update.
  static constexpr const char* updateIsAvailable = "auipchandler.updateavailable";

  // Told false after the auto-updater's reply, true after an error or the time-out.
  using QuitForUpdateHandler = std::function<void(bool failed)>;
  // The auto-updater's updateOnQuit call: its completion gets nothing after the reply, else the
  // error, on any thread.
  using UpdateOnQuit = std::function<void(std::function<void(std::optional<std::string> error)>)>;

  // Asks the auto-updater to install the pending update once the programs have quit; the handler
  // runs on the main queue.
  void notifyQuitForUpdate(QuitForUpdateHandler handler);
  // The call that reaches the auto-updater (a test gives its own).
  void setUpdateOnQuit(UpdateOnQuit call) { updateOnQuit_ = std::move(call); }

 private:
  UpdateOnQuit updateOnQuit_;
};

// Update handling at launch.
class AppUpdateManager {
 public:
  static AppUpdateManager& shared();
  // With no update recorded as expected, silent or failed, it only ends start-up: on the main
  // thread, the delegate's connectEngineIPC() and then finishInit(quitForUpdate: false).
  void checkForUpdateAtLaunch(AppDelegate& delegate);
  // Whether the update the auto-updater recorded ("UpdateVersion" of the suite "com.kiv.desktop")
  // is newer than this application's version; false when either is missing. Any thread.
  bool updateIsAvailable();
  // The main bundle's "CFBundleShortVersionString", or nothing.
  static std::optional<std::string> currentVersionString();
  // The version the auto-updater made ready ("UpdateVersion" of the suite "com.kiv.desktop"), or
  // nothing.
  std::optional<std::string> availableUpdateVersion();

  // Told whether the auto-updater failed to take the quit-for-update request and the version
  // waiting; answers whether the update manager should show its update-failed dialog.
  using QuitResponseHandler = std::function<bool(bool failed, const std::optional<std::string>& version)>;
  // The user approved quitting for the update: asks the auto-updater through the application
  // delegate's handler, then quits with reason 0 when it took the request; when it did not, the
  // handler decides whether the update-failed dialog shows. Main thread.
  void quitForUserApprovedUpdate(QuitResponseHandler auNotificationResponseHandler);
};

}  // namespace kiv::ui
