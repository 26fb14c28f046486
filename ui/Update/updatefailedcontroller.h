// The update-failed dialog, in the least form its callers need: its texts, and a window that stands
// for it until the update work builds the dialog itself.
#pragma once

#include <string>

namespace kiv::ui {

// When the update failed: before the restart that would have installed it, or after it.
enum class UpdateFailureTime { beforeRestart, afterRestart };

// Main thread only.
struct UpdateFailedController {
  // Shows the dialog for the version that failed to install (the window "UpdateFailedDialog").
  static void postUpdateFailedDialog(const std::string& version, UpdateFailureTime failureTime);
  // "%@ has failed to update to version %@.", filled with the application's name and the version.
  static std::string updateFailedMessageTitle(const std::string& appName, const std::string& version);
  static std::string beforeQuitUpdateFailedMessageDescription();
};

}  // namespace kiv::ui
