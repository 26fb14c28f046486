// The update-failed dialog: tells the user that an update could not be installed, before the quit
// that was to install it or after the restart that should have, and offers to send the logs.
#pragma once

#include <memory>
#include <string>

namespace kiv::ui {

class AppContext;

// Main thread only.
struct UpdateFailedController {
  enum class UpdateFailureTime { beforeQuit = 0, afterRestart = 1 };

  // Shows the dialog for the version modally and returns once it was answered; "Send Logs" then
  // queues the send-logs dialog of the failure time's mode behind it: the send-logs manager of
  // `context`, and its link for the record.
  static void postUpdateFailedDialog(std::weak_ptr<AppContext> context, const std::string& version,
                                     UpdateFailureTime failureTime);

  // "%@ has failed to update to version %@.", filled with the application's name and the version.
  static std::string updateFailedMessageTitle(const std::string& appName, const std::string& version);
  static std::string beforeQuitUpdateFailedMessageDescription();
  static std::string afterRestartUpdateFailedMessageDescription();
  // The whole message: the title, a blank line and the failure time's description.
  static std::string message(const std::string& appName, const std::string& version,
                             UpdateFailureTime failureTime);
};

using UpdateFailureTime = UpdateFailedController::UpdateFailureTime;

}  // namespace kiv::ui
