/*
 * Carries the conversation with the auto-updater in both directions. An incoming announcement is
 * moved to the main thread, checked for its sender and its version, and only then allowed to start
 * or re-enable silent updating. Outgoing requests go through the service client, and of their
 * replies only the one to the quit request is passed on to the caller. Under UI testing, which is
 * decided once in the constructor, the notification names change and the quit request is posted as
 * a notification instead.
 */
#include "ui/Update/auipchandler.h"

#include <algorithm>
#include <utility>

#include "platform/ui/core/application.h"
#include "shared/IPC/kqnotificationretry.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Update/silentautoupdatemanager.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

AUIPCHandler::AUIPCHandler(std::weak_ptr<AppManagers> managers, kiv::ipc::AUServiceClient* client)
    : managers_(std::move(managers)), client_(client ? *client : kiv::ipc::AUServiceClient::shared()) {
  try {
    // Three groups of digits, at most 3, 3 and 4 long: "12.0.345" fits, "1.2" and "1.2.12345" do
    // not. If the pattern cannot be built, the regex stays empty and isWellFormedVersion refuses
    // every version.
    versionRegex_.emplace("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,4}$");
  } catch (const std::regex_error&) {
    versionRegex_.reset();
  }
  // Settled before the observer is added, since it selects the name to listen for.
  const auto& arguments = kpui::Application::shared().arguments();
  uiTesting_ = std::find(arguments.begin(), arguments.end(), "UI_Testing") != arguments.end();
  noteUpdateAvailable_ =
      uiTesting_ ? AUPromptUpdateAvailableTestNotification : AUPromptUpdateAvailableNotification;
  noteUpdateAvailableAck_ = uiTesting_ ? AUPromptUpdateAvailableReceivedTestNotification
                                       : AUPromptUpdateAvailableReceivedNotification;
  LUM_LOG_INFO << "listen for " << noteUpdateAvailable_;
  try {
    // A failure to register is logged and leaves token_ empty, so the destructor has nothing to
    // remove; requests to the auto-updater do not depend on it.
    token_ = kp::distnotify::Center::defaultCenter().addObserver(
        noteUpdateAvailable_, nullptr, [this](const kp::distnotify::Notification& notification) {
          kpui::Application::shared().performOnMain(
              [this, notification] { receiveUpdateAvailable(notification); });
        });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Cannot observe " << noteUpdateAvailable_ << ": " << e.what();
  }
}

AUIPCHandler::~AUIPCHandler() {
  LUM_LOG_ERROR << "deinit called unexpectedly";
  // Gone with the handler, so that a late announcement reaches nothing.
  if (token_) {
    kp::distnotify::Center::defaultCenter().removeObserver(*token_);
  }
}

bool AUIPCHandler::isWellFormedVersion(const std::string& version) const {
  return versionRegex_ && std::regex_match(version, *versionRegex_);
}

void AUIPCHandler::receiveUpdateAvailable(const kp::distnotify::Notification& notification) {
  LUM_LOG_INFO << "Received updateAvailable notification";
  // The announcement is the auto-updater's (root) alone; any other poster of the user's session
  // could only pretend.
  if (!uiTesting_ && notification.senderUid != 0) {
    LUM_LOG_ERROR << "AUIPCHandler.receiveUpdateAvailable - ignoring a notification from uid "
                  << notification.senderUid << ", not the Autoupdater";
    return;
  }
  // Without userInfo the iterator is only a default one; the next statement tests userInfo first
  // and so does not compare it.
  const auto it =
      notification.userInfo ? notification.userInfo->find(AUPromptParamVersion) : kp::Dict::const_iterator{};
  const std::string* version =
      notification.userInfo && it != notification.userInfo->end() ? it->second.get<std::string>() : nullptr;
  if (!version) {
    LUM_LOG_ERROR << "AUIPCHandler.receiveUpdateAvailable - received a malformed notification";
    return;
  }
  if (!isWellFormedVersion(*version)) {
    LUM_LOG_ERROR
        << "AUIPCHandler.receiveUpdateAvailable - received a notification with a malformed version string";
    return;
  }
  const auto managers = managers_.lock();
  const auto updates = managers ? managers->appUpdateManager() : nullptr;
  const auto silent = managers ? managers->silentAutoUpdateManager() : nullptr;
  // Whether an update exists is read again from the preferences, not taken from the announcement:
  // its version string alone starts nothing.
  if (!updates || !silent || !updates->updateIsAvailable()) {
    return;
  }
  // After a failed update the checker is not started from here; the silent manager is handed the
  // announced version to decide whether it is a new one.
  if (silent->silentAUDisabledDueToUpdateFailure) {
    LUM_LOG_INFO << "Silent autoupdate is disabled due to an update failure";
    silent->ifNewUpdateVersionEnableSilentAU(*version);
    return;
  }
  silent->startSilentAutoUpdateChecker();
}

void AUIPCHandler::notifyUpdateAvailableReceived() {
  // Posted to all sessions because a distributed notification otherwise stays within the poster's
  // own login session.
  kp::distnotify::Center::defaultCenter().post(
      noteUpdateAvailableAck_, std::nullopt,
      kp::distnotify::kDeliverImmediately | kp::distnotify::kPostToAllSessions);
  LUM_LOG_INFO << "Sent AUPromptUpdateAvailableReceived notification to AU";
}

// Both ways end in one boolean: under UI testing a timeout of the retried notification means
// failure, otherwise an error from the service does.
void AUIPCHandler::notifyQuitForUpdate(std::function<void(bool failed)> handler) {
  if (uiTesting_) {
    kiv::ipc::KQNotificationRetryManager::sharedManager().postNotificationName(
        AUPromptUpdateOnQuitTestNotification, std::nullopt, true,
        AUPromptUpdateOnQuitReceivedTestNotification,
        [handler](const std::shared_ptr<kiv::ipc::KQNotificationRetry>&, bool timedOut,
                  const std::optional<kp::distnotify::Notification>&) { handler(timedOut); });
    return;
  }
  client_.updateOnQuit([handler](std::optional<kiv::ipc::AUServiceError> error) {
    // The hop to the main thread keeps the promise made to AppUpdateManager, whose launch check
    // writes and reads its flag there without a lock.
    kpui::Application::shared().performOnMain([handler, error] {
      if (!error) {
        LUM_LOG_INFO << "Sent Quit for Update";
        handler(false);
        return;
      }
      LUM_LOG_ERROR << "Quit for Update failed: " << error->description();
      handler(true);
    });
  });
}

// The caller is not told the outcome: a failure is logged and the launch goes on regardless.
void AUIPCHandler::notifyClearUpdateInfoAfterInstallSuccess() {
  client_.clearUpdateInfo([](std::optional<kiv::ipc::AUServiceError> error) {
    if (!error) {
      LUM_LOG_INFO << "clearUpdateInfo acknowledged.";
    } else {
      LUM_LOG_ERROR << "clearUpdateInfo failed: " << error->description();
    }
  });
}

// Like the clearing request, this reports its result to the log alone.
void AUIPCHandler::notifyExpectSilentUpdate() {
  client_.expectSilentUpdate([](std::optional<kiv::ipc::AUServiceError> error) {
    if (!error) {
      LUM_LOG_INFO << "expectSilentUpdate acknowledged.";
    } else {
      LUM_LOG_ERROR << "expectSilentUpdate failed: " << error->description();
    }
  });
}

}  // namespace kiv::ui
