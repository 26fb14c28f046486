// Readers of the sync application's settings in the suite "com.kiv.desktop" that the menu shows.
#pragma once

#include <optional>
#include <string>

namespace kiv::ui {

// Any thread; each gives nothing when the key is unset or the suite cannot be opened.
class ComKivDesktopPreferences {
 public:
  static std::optional<std::string> getDisplayUserName();
  static std::optional<std::string> getLoginName();
  static std::optional<std::string> getMacExternalDriveUUID();
  static std::optional<std::string> getMacExternalDriveVolumeName();
  // "preferences/known_folder_redirection_active" read as a boolean; nothing when unset.
  static std::optional<bool> getKnownFolderRedirectionActive();
};

}  // namespace kiv::ui
