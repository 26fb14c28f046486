/*
 * Puts the staged launchd lists in place, starts both jobs, checks the result and then has the
 * user's part done through a notification. run() drives the steps in a fixed order: the files must
 * be in place before the jobs are launched, and the check comes after the launches. The Context
 * made by make() supplies the paths, the launches and the notifications. Expected failures travel
 * back as false and are logged where they occur. The device identifier and the log export are
 * handled whatever the outcome.
 */
#include "installer/mac/Installer/postinstall.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <filesystem>

#include "installer/mac/Installer/exportinstallerlog.h"
#include "installer/mac/Installer/installerlog.h"
#include "platform/foundation/paths.h"
#include "shared/logging/lumlog.h"
#include "shared/logging/lumshims.h"
#include "shared/mac/installerconstants.h"
#include "shared/mac/kivtask.h"
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

namespace kiv::installer {

namespace fs = std::filesystem;

namespace {

// The system's UUID text form: upper-case hexadecimal with hyphens.
std::string newInstallId() {
  // Boost writes the UUID in lower case, so the letters are raised afterwards. The lambda takes
  // unsigned char because toupper is undefined for negative character values.
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::unique_ptr<Postinstall> Postinstall::make() {
  auto context = Context::make();
  return context ? std::unique_ptr<Postinstall>(new Postinstall(std::move(context))) : nullptr;
}

bool Postinstall::run() {
  KIV_INSTALLER_ENTER("");
  // The chain stops at the first false: neither job is launched unless both lists were moved, and
  // the check runs only once both launches have reported success.
  const bool installed = install_autoupdater_launch_daemon() && install_helper_launch_agent() &&
                         ctx_->launch_helper_launch_agent() && ctx_->launch_autoupdater_launch_daemon() &&
                         validate_install();
  bool ok = false;
  if (installed) {
    ok = run_userspace_install();
  }
  // Runs after a failed installation too, and gives no result, so it cannot change `ok`.
  generate_device_id();
  if (ok) {
    LUM_LOG_INFO << "postinstall succeeded";
  } else {
    LUM_LOG_ERROR << "postinstall failed";
  }
  ExportInstallerLog::export_async();
  KIV_INSTALLER_EXIT(ok);
  return ok;
}

bool Postinstall::move_file(const std::string& src, const std::string& dest) {
  KIV_INSTALLER_ENTER(src + " -> " + dest);
  const fs::path from = platform::sysPath(src);
  const fs::path to = platform::sysPath(dest);
  std::error_code ec;
  // The staged file is checked first: without it the installed one stays where it is.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) {
    LUM_LOG_ERROR << "Failed to move " << src << " to " << dest << ": the staged file is missing";
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  // Asked before the rename, since afterwards there is a file at the destination either way.
  // symlink_status does not follow links, so a dangling link counts as present, just as the rename
  // would replace the link itself. The answer only selects the log line below.
  const bool replacing = fs::exists(fs::symlink_status(to, ec));
  // An error here needs no test of its own: without the folder the rename fails, and it sets `ec`
  // anew. The rename does not copy, so source and destination must lie on the same volume.
  fs::create_directories(to.parent_path(), ec);
  // One rename puts the new list in place of the old: never a moment without either.
  fs::rename(from, to, ec);
  if (ec) {
    LUM_LOG_ERROR << "Failed to move " << src << " to " << dest << ": " << ec.message();
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  if (replacing) {
    LUM_LOG_INFO << "Removed " << dest;
  } else {
    LUM_LOG_INFO << "Path doesn't exist: " << dest;
  }
  LUM_LOG_INFO << "Moved " << src << " to " << dest;
  KIV_INSTALLER_EXIT(true);
  return true;
}

bool Postinstall::install_autoupdater_launch_daemon() {
  return move_file(ctx_->systemAppSupport + "/Autoupdater/" + ctx_->autoupdaterIdentifier + ".plist",
                   ctx_->autoupdaterPlistPath);
}

bool Postinstall::install_helper_launch_agent() {
  return move_file(ctx_->systemAppSupport + "/Autoupdater/" + ctx_->helperIdentifier + ".plist",
                   ctx_->helperPlistPath);
}

// Checks from the cheapest to the dearest: the daemon's list on disk, the updater's bundle folder,
// then launchd's own listing. The first failure ends it.
bool Postinstall::validate_install() {
  KIV_INSTALLER_ENTER("");
  std::error_code ec;
  for (const char* path : {"/Library/LaunchDaemons/com.kiv.desktop.autoupdater.plist"}) {
    if (!fs::exists(platform::sysPath(path), ec)) {
      LUM_LOG_ERROR << path << " doesn't exist";
      KIV_INSTALLER_EXIT(false);
      return false;
    }
  }
  const std::string updater = ctx_->systemAppSupport + "/Autoupdater/Kiv Autoupdater.app";
  if (!fs::is_directory(platform::sysPath(updater), ec)) {
    LUM_LOG_ERROR << updater << " doesn't exist";
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  std::pair<std::int32_t, std::string> listed;
  try {
    // Two kinds of failure are kept apart: TaskError means the tool could not be run, while a
    // nonzero first member of the pair means it ran and reported an error, with its output in the
    // second.
    listed = NSTask::run({"/bin/launchctl", "list"}, true);
  } catch (const TaskError&) {
    LUM_LOG_ERROR << "launchctl failed to run";
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  bool ok = false;
  if (listed.first != 0) {
    LUM_LOG_ERROR << "launchctl error, output: " << listed.second;
  } else if (listed.second.find("com.kiv.desktop.autoupdater") != std::string::npos) {
    ok = true;
  } else {
    LUM_LOG_ERROR << "launchctl autoupdater not running, output: " << listed.second;
  }
  KIV_INSTALLER_EXIT(ok);
  return ok;
}

bool Postinstall::run_userspace_install() {
  KIV_INSTALLER_ENTER("");
  // With nobody logged in to the GUI there is no user's part to do, so this counts as success and
  // the whole action can still succeed.
  if (!ctx_->guiUserIsAvailable()) {
    KIV_INSTALLER_EXIT("true, gui user unavailable");
    return true;
  }
  // Each run sends a new identifier; it is not stored here.
  const platform::Dict userInfo{{InstallerConstants::installIdKey, platform::Value(newInstallId())}};
  bool result = false;
  // The callback writes to the local `result` by reference and the value is read right after the
  // call, so this relies on post_notification running the callback before it returns. `result`
  // stays false unless a response arrives; a timeout therefore fails the action.
  ctx_->post_notification(InstallerConstants::userPostInstall, InstallerConstants::userPostInstallResponse,
                          userInfo, 30,
                          [&result](const std::shared_ptr<ipc::KQNotificationRetry>&, bool timedOut,
                                    const std::optional<platform::distnotify::Notification>&) {
                            const std::string name = InstallerConstants::userPostInstall;
                            if (timedOut) {
                              LUM_LOG_ERROR << name << " response timed out";
                            } else {
                              LUM_LOG_INFO << name << " response received";
                              result = true;
                            }
                          });
  KIV_INSTALLER_EXIT(result);
  return result;
}

void Postinstall::generate_device_id() {
  KIV_INSTALLER_ENTER("");
  // Declared before the manager that is given it, so it is destroyed after it.
  logging::LUMDeviceIdLogger logger;
  deviceid::DeviceIdManager manager(logger, true);
  manager.checkDevice();
  manager.shutdown();
  KIV_INSTALLER_EXIT("");
}

}  // namespace kiv::installer
