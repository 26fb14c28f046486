// The per-user helper's handler of the auto-updater's launch request: after an update it starts
// the main sync application again when it had been running, then asks the auto-updater to clear
// the flag that said so. It is also the user-notification centre's delegate.
#pragma once

#include <memory>
#include <optional>
#include <regex>

#include "autoupdater/mac/KivHelper/kivhelperutils.h"
#include "platform/distnotify/distnotify.h"
#include "platform/usernotify/usernotify.h"
#include "shared/mac/aupromptdefinitions.h"

namespace kiv::helper {

// Main thread only, except the delegate calls, which come on the centre's loop.
class KivHelperIPCHandler : public platform::usernotify::Delegate,
                            public std::enable_shared_from_this<KivHelperIPCHandler> {
 public:
  explicit KivHelperIPCHandler(ClearIsKivUIRunning clearIsKivUIRunning)
      : clearIsKivUIRunning_(std::move(clearIsKivUIRunning)) {}

  const std::string kivBundleIdentifier = helper::kivBundleIdentifier;
  // The form of a version number ("2.10.1"); kept for the versions the helper may check.
  const std::regex versionRegex{"^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,4}$"};
  const std::string appDisplayName = "Kiv Drive";

  // Sets up the notification centre and observes the launch request, delivering on the main run
  // loop.
  void startListening();
  // Only root (the auto-updater) may ask for a launch: a request another process posts is
  // answered by nobody and only logged.
  void receiveLaunchKiv(const platform::distnotify::Notification& notification);
  void launchKivAppWithOpenApplication();

  unsigned willPresent(const platform::usernotify::Request& request) override;
  void didReceive(const platform::usernotify::Response& response) override;

 private:
  void requestAuthorization();

  ClearIsKivUIRunning clearIsKivUIRunning_;
  std::unique_ptr<platform::usernotify::Center> notifications_;
};

}  // namespace kiv::helper
