/*
 * Starts the main sync application again after an update when root posts the launch request, and
 * serves as the delegate of the helper's notification centre. Control enters at startListening,
 * whose observer moves a request onto the run loop of the thread that called it; there the sender
 * is checked, the request acknowledged and the application started if the saved flag says it had
 * been running. A shared_ptr must already own the handler when startListening runs, because the
 * callbacks hold only weak pointers to it.
 */
#include "autoupdater/mac/KivHelper/kivhelperipchandler.h"

#include "platform/dispatch/runloop.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::helper {

namespace usernotify = platform::usernotify;
namespace distnotify = platform::distnotify;

void KivHelperIPCHandler::startListening() {
  LUM_LOG_INFO << "KivHelperIPCHandler - setting up notification listeners";
  const auto loop = platform::dispatch::RunLoop::current();
  try {
    notifications_ = std::make_unique<usernotify::Center>("com.kiv.desktop.helper", loop);
  } catch (const std::exception& e) {
    // Without notifications the launch requests are still served.
    LUM_LOG_ERROR << "KivHelperIPCHandler - UNUserNotificationCenter unavailable: " << e.what();
  }
  if (notifications_) {
    requestAuthorization();
  }
  // The callback copies the notification and queues the work instead of doing it in place. Its
  // weak pointer keeps the registration from extending the handler's life: once the handler is
  // gone, lock() gives null and the request is dropped.
  distnotify::Center::defaultCenter().addObserver(
      AUPromptLaunchKivNotification, nullptr,
      [weak = weak_from_this(), loop](const distnotify::Notification& notification) {
        loop->perform([weak, notification] {
          if (const auto self = weak.lock()) {
            self->receiveLaunchKiv(notification);
          }
        });
      });
}

// Needs notifications_ to be set, which startListening checks before calling. The delegate goes in
// first, so it is in place before authorization is asked for.
void KivHelperIPCHandler::requestAuthorization() {
  notifications_->setDelegate(weak_from_this());
  LUM_LOG_INFO << "KivHelperIPCHandler - UNUserNotificationCenter requesting authorization to send local "
                  "notifications";
  notifications_->requestAuthorization(
      usernotify::kOptionBadge | usernotify::kOptionSound | usernotify::kOptionAlert,
      [weak = weak_from_this()](bool granted, std::optional<std::string> error) {
        const auto self = weak.lock();
        if (granted) {
          LUM_LOG_INFO << "KivHelperIPCHandler - UNUserNotificationCenter authorization granted";
          LUM_LOG_INFO << "KivHelperIPCHandler - removing all delivered and pending notifications";
          // The answer may arrive after the handler has been destroyed, so self is tested before
          // its centre is used.
          if (self && self->notifications_) {
            std::vector<std::string> delivered;
            for (const auto& request : self->notifications_->deliveredNotifications()) {
              delivered.push_back(request.identifier);
            }
            self->notifications_->removeDeliveredNotifications(delivered);
          }
        } else if (error) {
          LUM_LOG_ERROR << "KivHelperIPCHandler - UNUserNotificationCenter authorization error: " << *error;
        } else {
          LUM_LOG_ERROR << "KivHelperIPCHandler - UNUserNotificationCenter authorization unexpected state";
        }
      });
}

void KivHelperIPCHandler::receiveLaunchKiv(const distnotify::Notification& notification) {
  // Uid 0 is root. A request from uid 501, say, ends here without an acknowledgement.
  if (notification.senderUid != 0) {
    LUM_LOG_ERROR << "KivHelperIPCHandler - ignoring a request to launch Kiv Drive from uid "
                  << notification.senderUid << " (pid " << notification.senderPid
                  << "): only the auto-updater asks for it";
    return;
  }
  LUM_LOG_INFO << "KivHelperIPCHandler - received request to launch Kiv Drive";
  // Acknowledged before the launch, which can hold this thread for up to 30 seconds, and also when
  // the flag then says that nothing is to be started.
  distnotify::Center::defaultCenter().post(AUPromptLaunchKivReceivedNotification, std::nullopt,
                                           distnotify::kDeliverImmediately | distnotify::kPostToAllSessions);
  if (AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) {
    launchKivAppWithOpenApplication();
  }
}

void KivHelperIPCHandler::launchKivAppWithOpenApplication() {
  LUM_LOG_INFO << "KivHelperIPCHandler - launching Kiv app";
  if (is_app_running(kivBundleIdentifier)) {
    LUM_LOG_INFO << "KivHelperIPCHandler - tried to launch Kiv.app but it's already running!";
    return;
  }
  if (AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) {
    launch_app_with_open_application();
  }
  // Asked for only after the flag has been read above, since clearing it earlier would suppress
  // the launch. The completion captures nothing, so it may run after the handler is gone.
  clearIsKivUIRunning_([](std::optional<std::string> error) {
    if (error) {
      LUM_LOG_ERROR << "KivHelperIPCHandler - clearIsKivUIRunning failed: " << *error;
    }
  });
}

unsigned KivHelperIPCHandler::willPresent(const usernotify::Request& request) {
  LUM_LOG_INFO << "Did receive notification id=" << request.identifier;
  return usernotify::kPresentBanner | usernotify::kPresentSound | usernotify::kPresentBadge;
}

void KivHelperIPCHandler::didReceive(const usernotify::Response& response) {
  LUM_LOG_INFO << "Did receive notification id=" << response.requestIdentifier;
  LUM_LOG_INFO << "KivHelperIPCHandler - User tapped on the notification message itself OR on the close "
                  "notification button";
}

}  // namespace kiv::helper
