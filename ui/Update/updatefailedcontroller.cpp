/*
 * Builds the text of a modal alert about an update that did not install and, if the user agrees,
 * starts sending the logs. postUpdateFailedDialog fills the alert from message, which picks the
 * description by failure time, and stops unless the OK button was chosen. The rest runs as a task
 * on the main loop: it locks the context again, lets the feedback manager show its window, and
 * passes a returned record to the sync client. If the context, manager, record or client is absent
 * by then, the task ends without a message.
 */
#include "ui/Update/updatefailedcontroller.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Views/alert.h"

namespace kiv::ui {

std::string UpdateFailedController::updateFailedMessageTitle(const std::string& appName,
                                                             const std::string& version) {
  // The list fills the placeholders in order, so the name has to come first: "Kiv" and "2.0" give
  // "Kiv has failed to update to version 2.0."
  return localizedFormat("%@ has failed to update to version %@.",
                         "Title text in update failed dialog, with the first '%@' replaced with the "
                         "application name and the second '%@' replaced with the new version.",
                         {appName, version});
}

std::string UpdateFailedController::beforeQuitUpdateFailedMessageDescription() {
  return localizedString("Please report this issue to us by sending your logs.",
                         "Alert informative text when Kiv is trying to quit to update but the updater "
                         "process is unavailable.");
}

std::string UpdateFailedController::afterRestartUpdateFailedMessageDescription() {
  return localizedString("Please try to update again or report this issue to us by sending your logs.",
                         "Body text from 'update failed' dialog");
}

std::string UpdateFailedController::message(const std::string& appName, const std::string& version,
                                            UpdateFailureTime failureTime) {
  return updateFailedMessageTitle(appName, version) + "\n\n" +
         (failureTime == UpdateFailureTime::afterRestart ? afterRestartUpdateFailedMessageDescription()
                                                         : beforeQuitUpdateFailedMessageDescription());
}

void UpdateFailedController::postUpdateFailedDialog(std::weak_ptr<AppContext> context,
                                                    const std::string& version,
                                                    UpdateFailureTime failureTime) {
  Alert alert;
  alert.setAccessibilityIdentifier("UpdateFailedDialog");
  alert.setMessageText(message(ProductNames::of(context.lock().get()).appDisplayName, version, failureTime));
  alert.setOkButtonText(
      localizedString("Send Logs", "Title of the 'send logs' button on the 'update failed' dialog"));
  alert.setCancelButtonText(
      localizedString("Dismiss", "Title of the 'dismiss' button on the 'update failed' dialog"));
  if (alert.runModal() != Alert::Button::ok) {
    return;
  }
  const FeedbackMode mode = failureTime == UpdateFailureTime::beforeQuit ? FeedbackMode::userRequested
                                                                         : FeedbackMode::autoupdateFailed;
  // The capture stays weak, so a queued task does not keep the application context alive. The
  // parameter can be moved here because its last other use was the product name above.
  kiv::platform::ui::Application::shared().performOnMain([context = std::move(context), mode] {
    // Held until the task ends: the manager and the client are both reached through this one
    // strong reference, also while the feedback window is up.
    const auto delegate = context.lock();
    const auto feedback = delegate ? delegate->feedbackManager() : nullptr;
    if (!feedback) {
      return;
    }
    // The menu's mode sends its record itself; the others hand it back to be sent here.
    const auto record = feedback->showFeedbackWindow(mode);
    if (!record) {
      return;
    }
    const auto client = delegate->syncIPC() ? delegate->syncIPC()->client() : nullptr;
    if (!client) {
      return;
    }
    // A failed call is logged and the record dropped without a retry; the catch keeps a standard
    // exception from escaping into the main loop.
    try {
      client->call([&](auto& c) { c.sendFeedback(*record); });
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Failed to send feedback: " << e.what();
    }
  });
}

}  // namespace kiv::ui
