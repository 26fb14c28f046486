/*
 * Decides whether an installation may go on and, if so, quiets the installed version. run() first
 * makes the two checks, which change nothing on the system and may show an alert, and only when
 * both pass does it touch the Finder extension and the launchd jobs. The stopping steps are best
 * effort: tool failures are logged and do not turn the result false. Paths, identifiers and the
 * state of the GUI user come from the Context that make() creates.
 */
#include "installer/mac/Installer/preinstall.h"

#include <filesystem>

#include "installer/mac/Installer/exportinstallerlog.h"
#include "installer/mac/Installer/installerlog.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/paths.h"
#include "platform/process/systemalert.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/installerconstants.h"
#include "shared/mac/kivprograms.h"
#include "shared/mac/kivtask.h"
#include "shared/mac/kqversionnumber.h"

namespace kiv::installer {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// Four hours: 4 * 3600 seconds.
constexpr double kAlertTimeoutSeconds = 14400;

// The English text is the key of the main bundle's table, and the text shown without a translation.
std::string localized(const std::string& text) {
  const auto bundle = platform::Bundle::main();
  return bundle ? bundle->localizedString(text, text, "") : text;
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Runs a tool whose outcome does not change the result.
void runIgnoringOutcome(const std::vector<std::string>& command) {
  // The exit status is dropped as well as the exception, so a caller cannot tell whether the tool
  // did its work. `command` must hold at least the program, because the log line reads its first
  // word.
  try {
    NSTask::run(command, false);
  } catch (const TaskError& error) {
    LUM_LOG_ERROR << "Failed to run " << command.front() << ": " << error.what();
  }
}

}  // namespace

std::unique_ptr<Preinstall> Preinstall::make() {
  auto context = Context::make();
  return context ? std::unique_ptr<Preinstall>(new Preinstall(std::move(context))) : nullptr;
}

// None when there is no main bundle, no such key, or a value that is not a string. An empty string
// is passed on, and check_for_downgrade() treats it as no version.
std::optional<std::string> Preinstall::packageVersion() {
  const auto bundle = platform::Bundle::main();
  const auto value = bundle ? bundle->info("LUMPackageVersion") : std::nullopt;
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

bool Preinstall::run() {
  KIV_INSTALLER_ENTER("");
  is_first_install = ctx_->lum_urls().empty();
  LUM_LOG_INFO << "is_first_install: " << resultText(is_first_install);
  // A refused downgrade skips the second check, so the user sees at most one of the two alerts.
  bool ok = check_for_downgrade() && check_if_lum_is_running();
  if (ok) {
    // The extension comes first because the request goes to the per-user helper, which the last of
    // these steps stops. The results are ignored, since each of the four methods returns true on
    // every path.
    disable_finder_extension();
    stop_legacy_autoupdater_launch_daemon();
    stop_autoupdater_launch_daemon();
    stop_helper_launch_agent();
    LUM_LOG_INFO << "preinstall succeeded";
  } else {
    LUM_LOG_ERROR << "preinstall failed";
    // The jobs may not be loaded at this point, and the results of both launches are ignored: the
    // action has failed already.
    ctx_->launch_autoupdater_launch_daemon();
    ctx_->launch_helper_launch_agent();
    ExportInstallerLog::export_async();
  }
  KIV_INSTALLER_EXIT(ok);
  return ok;
}

bool Preinstall::check_for_downgrade() {
  KIV_INSTALLER_ENTER("");
  const auto package = packageVersion();
  // "0.0.0" is treated like a missing version; compared as a number it would be older than nearly
  // any installed one and be refused.
  if (!package || package->empty() || *package == "0.0.0") {
    LUM_LOG_INFO << "Package version not available, skipping downgrade check";
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  // Versions with white space read differently to the updater and here: " 2.9.0" would pass for
  // newer than 2.10.1. Such a package is refused; such an installed version tells nothing.
  if (KQVersionNumber::hasWhiteSpace(*package)) {
    LUM_LOG_ERROR << "Package version \"" << *package << "\" is malformed, refusing the installation";
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  const auto installed = installedKivDriveVersion();
  if (installed && KQVersionNumber::hasWhiteSpace(*installed)) {
    LUM_LOG_INFO << "Installed version \"" << *installed << "\" is malformed, skipping downgrade check";
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  if (!installed) {
    LUM_LOG_INFO << "No installed Drive detected, assuming OK to install package version " << *package;
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  // Ascending means the package is the older of the two. Equal versions are not ascending, so the
  // same version can be installed again.
  if (Context::compareVersions(*package, *installed) == Context::Order::ascending) {
    LUM_LOG_ERROR << "Downgrade detected: installed " << *installed << " > package " << *package;
    show_downgrade_prompt();
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  LUM_LOG_INFO << "Not downgrading, OK to proceed: installed " << *installed << " <= package " << *package;
  KIV_INSTALLER_EXIT(true);
  return true;
}

// Looks only at the first of the URLs found. An unreadable bundle, a missing key and an empty
// version all come back as none, which the downgrade check takes as nothing installed.
std::optional<std::string> Preinstall::installedKivDriveVersion() const {
  const auto urls = ctx_->lum_urls();
  if (urls.empty()) {
    return std::nullopt;
  }
  const auto bundle = platform::Bundle::at(urls.front());
  const auto value = bundle ? bundle->info("CFBundleShortVersionString") : std::nullopt;
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text != nullptr && !text->empty() ? std::optional<std::string>(*text) : std::nullopt;
}

// Without a GUI user nothing is looked at and the check passes. Otherwise the three tests run in
// order and the first hit ends them, so one reason is logged even if several parts are running.
bool Preinstall::check_if_lum_is_running() {
  KIV_INSTALLER_ENTER("");
  if (!ctx_->guiUserIsAvailable()) {
    LUM_LOG_INFO << "gui user unavailable";
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  LUM_LOG_INFO << "gui user is available";
  // Starts as true and is cleared only in the last branch, so every branch that finds something
  // leads to the alert and to a false result.
  bool running = true;
  if (ctx_->is_app_running(ctx_->lumIdentifier)) {
    LUM_LOG_ERROR << "drive is running";
  } else if (ctx_->isProcessRunningOnThisMachine(kKivEngineProcessName)) {
    LUM_LOG_ERROR << "tarnel is running";
  } else if (ctx_->is_app_running(ctx_->lumUIIdentifier)) {
    LUM_LOG_ERROR << "drive ui is running";
  } else {
    running = false;
  }
  if (running) {
    show_quit_lum_prompt();
  }
  KIV_INSTALLER_EXIT(!running);
  return !running;
}

void Preinstall::show_downgrade_prompt() {
  // The placeholder is filled in after the translation, so a translated text may put it anywhere
  // and as often as it needs; the English text has it twice.
  const std::string message = replaceAll(
      localized(
          "You are attempting to install a version of %@ that is older than your current version. Please "
          "install the latest version of %@."),
      "%@", "Kiv Drive");
  process::systemAlert(
      {localized("Warning"), message, localized("OK"), process::kAlertStopLevel, kAlertTimeoutSeconds});
  LUM_LOG_INFO << "Displayed downgrade alert";
}

void Preinstall::show_quit_lum_prompt() {
  const auto answer = process::systemAlert(
      {localized("Warning"),
       localized(
           "Install failed because Kiv Drive is still running. Quit Kiv Drive and retry the install again."),
       localized("OK"), process::kAlertCautionLevel, kAlertTimeoutSeconds});
  LUM_LOG_INFO << "User Notification result: " << answer.status;
}

bool Preinstall::disable_finder_extension() {
  KIV_INSTALLER_ENTER("");
  if (!ctx_->guiUserIsAvailable()) {
    LUM_LOG_INFO << "gui user unavailable, ignoring";
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  // The helper is the one that would answer the request; without it the call could only wait for
  // its timeout.
  if (!ctx_->isProcessRunningOnThisMachine(kKivHelperProcessName)) {
    LUM_LOG_INFO << "Kiv Helper isn't running, ignoring";
    KIV_INSTALLER_EXIT(true);
    return true;
  }
  ctx_->post_notification(
      InstallerConstants::disableFinderExtension, InstallerConstants::disableFinderExtensionResponse, {}, 3,
      [](const std::shared_ptr<ipc::KQNotificationRetry>&, bool timedOut,
         const std::optional<platform::distnotify::Notification>& response) {
        const std::string name = InstallerConstants::disableFinderExtension;
        if (timedOut) {
          LUM_LOG_ERROR << name << " response timed out";
        } else {
          LUM_LOG_INFO << name << " response received";
          if (response && response->userInfo) {
            std::string text;
            for (const auto& [key, value] : *response->userInfo) {
              // A value that is not a string has no text to show and appears as "?", as in "a = x,
              // b = ?".
              const std::string* word = value.get<std::string>();
              text += (text.empty() ? "" : ", ") + key + " = " + (word != nullptr ? *word : std::string("?"));
            }
            LUM_LOG_INFO << "User info: {" << text << "}";
          } else {
            LUM_LOG_ERROR << "Invalid user info";
          }
        }
        // Placed after both branches, so the extension's process is killed whether the helper
        // answered or timed out. Signal 9 cannot be caught or ignored by the process.
        runIgnoringOutcome({"/usr/bin/killall", "-9", "FinderSyncExt"});
      });
  KIV_INSTALLER_EXIT(true);
  return true;
}

bool Preinstall::stop_legacy_autoupdater_launch_daemon() {
  KIV_INSTALLER_ENTER("");
  const std::string path = "/Library/LaunchAgents/" + ctx_->autoupdaterIdentifier + ".plist";
  std::error_code ec;
  if (!fs::exists(platform::sysPath(path), ec)) {
    LUM_LOG_INFO << "Path doesn't exist: " << path;
  } else {
    // The unload has to come before the removal, because launchctl is given the job by the path of
    // its list and reads that file.
    runIgnoringOutcome({"/bin/launchctl", "unload", path});
    // remove() gives false both on an error and when the file has gone in the meantime; either way
    // only a warning is logged.
    if (fs::remove(platform::sysPath(path), ec)) {
      LUM_LOG_INFO << "Removed " << path;
    } else {
      LUM_LOG_WARNING << "Failed to remove " << path << ": " << ec.message();
    }
  }
  KIV_INSTALLER_EXIT(true);
  return true;
}

bool Preinstall::stop_autoupdater_launch_daemon() {
  KIV_INSTALLER_ENTER("");
  std::error_code ec;
  if (fs::exists(platform::sysPath(ctx_->autoupdaterPlistPath), ec)) {
    // Only the job is unloaded; its list stays on disk. Postinstall later replaces it with one
    // rename, and a missing list is merely logged.
    runIgnoringOutcome({"/bin/launchctl", "unload", ctx_->autoupdaterPlistPath});
  } else {
    LUM_LOG_INFO << "Path doesn't exist: " << ctx_->autoupdaterPlistPath;
  }
  KIV_INSTALLER_EXIT(true);
  return true;
}

bool Preinstall::stop_helper_launch_agent() {
  KIV_INSTALLER_ENTER("");
  std::error_code ec;
  if (!fs::exists(platform::sysPath(ctx_->helperPlistPath), ec)) {
    LUM_LOG_INFO << "Path doesn't exist: " << ctx_->helperPlistPath;
  } else if (!ctx_->currentUserID) {
    LUM_LOG_INFO << "No current user ID available";
  } else {
    // The agent lives in the logged-in user's GUI domain, so the user's id is part of the target:
    // id 501 gives "gui/501". That is why a missing id leaves the job alone.
    runIgnoringOutcome(
        {"/bin/launchctl", "bootout", "gui/" + std::to_string(*ctx_->currentUserID), ctx_->helperPlistPath});
  }
  KIV_INSTALLER_EXIT(true);
  return true;
}

}  // namespace kiv::installer
