/*
 * Reads and writes single values of one defaults suite, which is opened again for each operation,
 * so the only state kept here is the key strings. The text getters go through storedString() and
 * storedObject(), which turn a missing suite, a missing key or a value of another type into
 * nullopt. The boolean getter checks for the key itself, and the setter compares with the stored
 * name before it writes.
 */
#include "ui/Model/desktoppreferences.h"

#include "platform/defaults/userdefaults.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/volumeeventlistener.h"

namespace kiv::ui {

namespace {

// May return null, with the warning already logged; callers test the result and give up without
// logging again.
std::shared_ptr<kp::UserDefaults> kivUserDefaults() {
  auto suite = kp::UserDefaults::suite(ComKivDesktopPreferences::suiteName);
  if (!suite) {
    LUM_LOG_WARNING << "Failed to access UserDefaults for suite: " << ComKivDesktopPreferences::suiteName;
  }
  return suite;
}

// Puts the group in front of the name: "login_name" becomes "preferences/login_name". Changing the
// prefix would lose sight of the values already stored.
std::string preferenceKey(const char* name) {
  return std::string("preferences/") + name;
}

std::optional<kp::Value> storedObject(const std::string& key) {
  const auto suite = kivUserDefaults();
  if (!suite) {
    return std::nullopt;
  }
  auto value = suite->object(key);
  if (!value) {
    LUM_LOG_INFO << key << " not set";
  }
  return value;
}

// A stored value that is not a string counts as missing.
std::optional<std::string> storedString(const std::string& key, bool emptyCountsAsMissing) {
  // A missing suite or key was logged in storedObject(), so the early return below stays silent
  // and the call leaves one log line.
  const auto value = storedObject(key);
  if (!value) {
    return std::nullopt;
  }
  const std::string* text = value->get<std::string>();
  // With emptyCountsAsMissing, "" gives nullopt; without it, "" is returned as a value.
  if (!text || (emptyCountsAsMissing && text->empty())) {
    LUM_LOG_INFO << key << " not set";
    return std::nullopt;
  }
  return *text;
}

}  // namespace

// The key is built on first use and kept, so the returned reference stays valid while the process
// runs. The other key functions work the same way.
const std::string& ComKivDesktopPreferences::macExternalDriveUUID() {
  static const std::string key = preferenceKey("mac_external_drive_uuid");
  return key;
}

const std::string& ComKivDesktopPreferences::macExternalDriveVolumeName() {
  static const std::string key = preferenceKey("mac_external_drive_volume_name");
  return key;
}

const std::string& ComKivDesktopPreferences::displayUserName() {
  static const std::string key = preferenceKey("display_user_name");
  return key;
}

const std::string& ComKivDesktopPreferences::loginName() {
  static const std::string key = preferenceKey("login_name");
  return key;
}

const std::string& ComKivDesktopPreferences::knownFolderRedirectionActive() {
  static const std::string key = preferenceKey("known_folder_redirection_active");
  return key;
}

std::optional<boost::uuids::uuid> ComKivDesktopPreferences::getMacExternalDriveUUID() {
  const auto text = storedString(macExternalDriveUUID(), false);
  if (!text) {
    return std::nullopt;
  }
  // An empty text also gets here, because the flag above is false, and is left to the parser to
  // judge.
  auto uuid = VolumeEventListener::uuidFromCFUUID(*text);
  if (!uuid) {
    LUM_LOG_WARNING << macExternalDriveUUID() << " is not a valid UUID: " << *text;
  }
  return uuid;
}

std::optional<std::string> ComKivDesktopPreferences::getMacExternalDriveVolumeName() {
  // Empty is kept apart from missing because the setter compares against this result: a stored ""
  // must equal a new "" for the write to be skipped.
  return storedString(macExternalDriveVolumeName(), false);
}

std::optional<std::string> ComKivDesktopPreferences::getDisplayUserName() {
  return storedString(displayUserName(), true);
}

std::optional<std::string> ComKivDesktopPreferences::getLoginName() {
  return storedString(loginName(), true);
}

std::optional<bool> ComKivDesktopPreferences::getKnownFolderRedirectionActive() {
  const auto suite = kivUserDefaults();
  if (!suite) {
    return std::nullopt;
  }
  // Presence is checked first so that a missing key gives nullopt, whatever boolValue() would make
  // of it; callers can then tell "unknown" from "off".
  if (!suite->object(knownFolderRedirectionActive())) {
    LUM_LOG_INFO << knownFolderRedirectionActive() << " not set";
    return std::nullopt;
  }
  return suite->boolValue(knownFolderRedirectionActive());
}

void ComKivDesktopPreferences::setMacExternalDriveVolumeName(const std::optional<std::string>& name) {
  const auto suite = kivUserDefaults();
  if (!suite) {
    return;
  }
  // A std::exception from the removal, the comparison or the write ends here as a log line; the
  // caller isn't told that the name was not stored.
  try {
    // With "Disk" stored, "Disk" writes nothing, "Backup" replaces it and nullopt removes the key.
    // With no stored name, the getter's nullopt differs from any given name, so it is written.
    if (!name) {
      suite->remove(macExternalDriveVolumeName());
    } else if (getMacExternalDriveVolumeName() != name) {
      suite->set(macExternalDriveVolumeName(), *name);
    }
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to store " << macExternalDriveVolumeName() << ": " << e.what();
  }
}

}  // namespace kiv::ui
