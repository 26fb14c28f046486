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
// update-available notification; the distributed notifications are not built yet.
class AUIPCHandler {};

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
};

}  // namespace kiv::ui
