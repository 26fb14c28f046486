// The user-session steps of a package installation, done by the per-user helper at the installer
// helper's request: switching the Finder extension off before the files are written, and after:
// starting the main sync application again, clearing the running flag through the auto-updater
// and switching the Finder extension on, retrying and watching it for a while.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "autoupdater/mac/KivHelper/kivhelperutils.h"
#include "platform/dispatch/runloop.h"
#include "platform/distnotify/distnotify.h"

namespace kiv::helper {

struct PostInstallParameters {
  std::string install_id;
  // None unless the user info holds "install_id" as a text.
  static std::optional<PostInstallParameters> make(const std::optional<platform::Dict>& userInfo);
};

// Main thread only.
class UserInstall : public std::enable_shared_from_this<UserInstall> {
 public:
  UserInstall(std::string finderExtensionIdentifier, ClearIsKivUIRunning clearIsKivUIRunning)
      : finderExtensionIdentifier(std::move(finderExtensionIdentifier)),
        clearIsKivUIRunning_(std::move(clearIsKivUIRunning)) {}
  ~UserInstall();

  const std::string finderExtensionIdentifier;
  std::set<std::string> installIDs;
  std::optional<platform::dispatch::RunLoop::SourceId> timer;
  std::int64_t timerRepeats = 0;

  // Observes the installer helper's two requests, delivering on the main run loop. Only root's
  // requests are acted on: another process asking is only logged.
  void startListening();
  void receiveUserPostinstall(const platform::distnotify::Notification& notification);
  void receiveDisableFinderExtension(const platform::distnotify::Notification& notification);
  void enable_finder_extension_with_retry();
  bool is_finder_extension_running();
  // (exit status, output); throws TaskError when pluginkit cannot run.
  std::pair<std::int32_t, std::string> enable_finder_extension();
  std::pair<std::int32_t, std::string> disable_finder_extension();
  void enable_finder_extension_delay();

 private:
  void startTimer();
  void stopTimer();

  ClearIsKivUIRunning clearIsKivUIRunning_;
  std::shared_ptr<platform::dispatch::RunLoop> loop_;
};

}  // namespace kiv::helper
