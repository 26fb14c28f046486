// What every action of the installer helper works with: the fixed identifiers and paths of the
// installation, the console user, the launchd commands, the lookup of installed and running
// programs, version comparison and the notification round trip with the per-user helper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/distnotify/distnotify.h"
#include "platform/foundation/plist.h"
#include "shared/IPC/kqnotificationretry.h"

namespace kiv::installer {

// The per-user helper's executable file name, as the process list shows it.
inline constexpr char kKivHelperProcessName[] = "Kiv Helper";

// Main thread only; one per action.
class Context {
 public:
  enum class LaunchctlLoadStatus { success, error, serviceDisabled };
  enum class Order { ascending = -1, same = 0, descending = 1 };
  using NotificationHandler =
      std::function<void(const std::shared_ptr<ipc::KQNotificationRetry>& retry, bool timedOut,
                         const std::optional<platform::distnotify::Notification>& response)>;

  // None when the process does not run as root.
  static std::unique_ptr<Context> make();

  std::string currentUser;
  std::optional<std::uint32_t> currentUserID;
  bool currentUserIsRoot = false;
  const std::string autoupdaterIdentifier = "com.kiv.desktop.autoupdater";
  const std::string helperIdentifier = "com.kiv.desktop.helper";
  const std::string autoupdaterPlistPath = "/Library/LaunchDaemons/" + autoupdaterIdentifier + ".plist";
  const std::string systemAppSupport = "/Library/Application Support/Kiv/Kiv";
  const std::string helperPlistPath = "/Library/LaunchAgents/" + helperIdentifier + ".plist";
  const std::string lumIdentifier = "com.kiv.desktop";
  const std::string lumUIIdentifier = "com.kiv.desktop.ui";

  // The console user's name; "root" when nobody is logged in or it cannot be told.
  static std::string current_gui_user();
  bool guiUserIsAvailable() const;
  std::vector<std::string> urls_for_bundle_identifier(const std::string& bundleIdentifier) const;
  std::vector<std::string> lum_urls() const;
  // Whether a program of the bundle runs on this machine, wherever its bundle lies.
  bool is_app_running(const std::string& bundleIdentifier) const;
  // Whether a process of that executable name (ignoring case) runs on this machine.
  bool isProcessRunningOnThisMachine(const std::string& name) const;
  static Order compareVersions(const std::string& left, const std::string& right);

  // `command` is the program's path and its arguments.
  LaunchctlLoadStatus runLaunchctlProcess(const std::vector<std::string>& command) const;
  bool runLaunchctlCommand(const std::function<LaunchctlLoadStatus()>& loader,
                           const std::function<bool()>& enabler) const;
  bool launch_autoupdater_launch_daemon() const;
  bool launch_helper_launch_agent() const;

  // Posts to all sessions and waits, running the main run loop, until `handler` has run: on the
  // response, or after 5 × retryFactor posts one wait apart without one. Responses are taken from
  // the console user (and root) only.
  void post_notification(const std::string& name, const std::string& response, const platform::Dict& userInfo,
                         unsigned defaultRetryFactor, const NotificationHandler& handler) const;

  // The wait between posts: KQNotificationRetryDefaultWaitSeconds, or $KIV_INSTALLER_NOTIFICATION_WAIT
  // (seconds, above 0 and at most 1) for tests.
  static double notificationWaitSeconds();

 private:
  Context() = default;
  mutable std::unique_ptr<ipc::KQNotificationRetryManager> notifications_;
};

// Runs the calling thread's run loop for about `seconds`, or until something stops it.
void runCurrentLoop(double seconds);

}  // namespace kiv::installer
