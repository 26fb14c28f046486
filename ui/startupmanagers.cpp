/*
 * Finishes start-up, compares versions and carries out a quit for an update.
 * quitForUserApprovedUpdate() hands its respond callback to AUIPCHandler::notifyQuitForUpdate(),
 * which brings the reply back through performOnMain(). A success then leads to the delegate's
 * quit, a failure to a new update notification and perhaps a dialog. Both outcomes change the
 * "AutoUpdateExpected" default.
 */
#include "ui/startupmanagers.h"

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqversionnumber.h"
#include "ui/Update/updatefailedcontroller.h"
#include "ui/appdelegate.h"

namespace kiv::ui {

AppUpdateManager& AppUpdateManager::shared() {
  static AppUpdateManager manager;
  return manager;
}

void AppUpdateManager::checkForUpdateAtLaunch(AppDelegate& delegate) {
  delegate.connectEngineIPC();
  delegate.finishInit(false);
}

std::optional<std::string> AppUpdateManager::currentVersionString() {
  const auto bundle = kp::Bundle::main();
  const auto version = bundle ? bundle->info("CFBundleShortVersionString") : std::nullopt;
  // A value that is not a string counts as missing, as does an absent bundle.
  const std::string* text = version ? version->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Without its own version the application logs an error and does not read the suite.
bool AppUpdateManager::updateIsAvailable() {
  bool available = false;
  const auto own = currentVersionString();
  if (!own) {
    LUM_LOG_ERROR << "App is missing version information!";
  } else if (auto suite = kp::UserDefaults::suite("com.kiv.desktop")) {
    if (auto update = suite->string("UpdateVersion")) {
      // The recorded version must be strictly newer; an equal one gives false.
      available = KQVersionNumber(update).compare(KQVersionNumber(own)) > 0;
    }
  }
  LUM_LOG_INFO << "updateIsAvailable is " << (available ? "true" : "false");
  return available;
}

std::optional<std::string> AppUpdateManager::availableUpdateVersion() {
  std::optional<std::string> version;
  if (auto suite = kp::UserDefaults::suite("com.kiv.desktop")) {
    version = suite->string("UpdateVersion");
  }
  if (version) {
    LUM_LOG_INFO << "updateVersion " << *version;
  } else {
    LUM_LOG_INFO << "no updateVersion";
  }
  return version;
}

void AppUpdateManager::quitForUserApprovedUpdate(QuitResponseHandler auNotificationResponseHandler) {
  const auto delegate = AppDelegate::sharedInstance();
  const auto handler = delegate ? delegate->auIPCHandler() : nullptr;
  // Captures this, so the manager must still exist when the reply arrives; the instance from
  // shared() lasts until the process ends.
  const auto respond = [this, responseHandler = std::move(auNotificationResponseHandler)](bool failed) {
    LUM_LOG_INFO << (failed ? "Didn't receive" : "Received") << " a timely updateOnQuit reply from AU";
    const auto version = availableUpdateVersion();
    // The handler is told of success too, but its answer matters only after a failure. An empty
    // handler means no dialog.
    const bool showDialog = responseHandler && responseHandler(failed, version);
    if (failed) {
      if (auto defaults = kp::UserDefaults::standard()) {
        // No update will follow this quit request, so the expectation must not remain for a later
        // launch to find.
        defaults->remove("AutoUpdateExpected");
      }
      // Posted whether or not the dialog shows, so observers learn that the update is still
      // waiting.
      kp::NotificationCenter::defaultCenter().post(AUIPCHandler::updateIsAvailable);
      if (showDialog) {
        LUM_LOG_INFO << "Showing pre-restart update failure dialog";
        UpdateFailedController::postUpdateFailedDialog(version.value_or(""),
                                                       UpdateFailureTime::beforeRestart);
      }
      return;
    }
    LUM_LOG_INFO << "Set ExpectingToUpdateKey and quit for update.";
    if (auto defaults = kp::UserDefaults::standard()) {
      // Recorded before the quit is requested, because the process may end after that.
      defaults->set("AutoUpdateExpected", true);
    }
    const auto app = AppDelegate::sharedInstance();
    if (app && !app->disconnectFromEngineAndQuit(0)) {
      LUM_LOG_ERROR << "Error quitting application to update: the quit request was not sent";
    }
  };
  if (!handler) {
    // Runs respond before this method returns, unlike a reply that comes through the handler.
    respond(true);  // no one to ask: the update cannot be installed now
    return;
  }
  handler->notifyQuitForUpdate(respond);
}

// The answer may arrive on any thread, so the log line and the handler are moved to the main
// queue. The handler gets only whether there was an error; the text goes to the log.
void AUIPCHandler::notifyQuitForUpdate(QuitForUpdateHandler handler) {
  const auto answer = [handler = std::move(handler)](std::optional<std::string> error) {
    kiv::platform::ui::Application::shared().performOnMain([handler, error] {
      if (error) {
        LUM_LOG_ERROR << "Quit for Update failed: " << *error;
      } else {
        LUM_LOG_INFO << "Sent Quit for Update";
      }
      if (handler) {
        handler(error.has_value());
      }
    });
  };
  // With no call set, the failure takes the same queued path as a real reply, so callers see one
  // behaviour.
  if (!updateOnQuit_) {
    answer("the auto-updater cannot be reached from this application");
    return;
  }
  updateOnQuit_(answer);
}

}  // namespace kiv::ui
