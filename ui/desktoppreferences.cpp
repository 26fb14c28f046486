/*
 * Reads preferences from the "com.kiv.desktop" defaults suite, which is opened anew for each call,
 * so no handle is kept between calls. The string getters share read(), while the boolean getter
 * does its own lookup to tell an unset key from false. A suite that cannot be opened is logged and
 * gives no value.
 */
#include "ui/desktoppreferences.h"

#include "platform/defaults/userdefaults.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace {

std::optional<std::string> read(std::string_view key) {
  auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  if (!suite) {
    LUM_LOG_WARNING << "Unable to open the com.kiv.desktop suite";
    return std::nullopt;
  }
  return suite->string(key);
}

}  // namespace

std::optional<std::string> ComKivDesktopPreferences::getDisplayUserName() {
  return read("preferences/display_user_name");
}

std::optional<std::string> ComKivDesktopPreferences::getLoginName() {
  return read("preferences/login_name");
}

std::optional<std::string> ComKivDesktopPreferences::getMacExternalDriveUUID() {
  return read("preferences/mac_external_drive_uuid");
}

std::optional<std::string> ComKivDesktopPreferences::getMacExternalDriveVolumeName() {
  auto name = read("preferences/mac_external_drive_volume_name");
  if (!name) {
    // Also logged when the suite could not be opened, after the warning from read().
    LUM_LOG_INFO << "preferences/mac_external_drive_volume_name not set";
  }
  return name;
}

std::optional<bool> ComKivDesktopPreferences::getKnownFolderRedirectionActive() {
  static constexpr std::string_view key = "preferences/known_folder_redirection_active";
  auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  if (!suite) {
    LUM_LOG_WARNING << "Unable to open the com.kiv.desktop suite";
    return std::nullopt;
  }
  // Presence is tested first because a plain bool cannot express an unset key.
  if (!suite->object(key)) {
    LUM_LOG_INFO << key << " not set";
    return std::nullopt;
  }
  return suite->boolValue(key);
}

}  // namespace kiv::ui
