// Typed access to the few values of the suite "com.kiv.desktop" that the menu-bar application
// uses; the sync application keeps them, this application writes only the volume name.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>

namespace kiv::ui {

// Static operations only; any thread. Each opens the suite anew and gives nothing when the key is
// missing (or holds no usable value) or the suite cannot be opened, with one log line.
class ComKivDesktopPreferences {
 public:
  static constexpr const char* suiteName = "com.kiv.desktop";
  static const std::string& macExternalDriveUUID();
  static const std::string& macExternalDriveVolumeName();
  static const std::string& displayUserName();
  static const std::string& loginName();
  static const std::string& knownFolderRedirectionActive();

  // The stored text parsed as a UUID; text that is no UUID counts as missing.
  static std::optional<boost::uuids::uuid> getMacExternalDriveUUID();
  // The stored text unchanged, an empty one included.
  static std::optional<std::string> getMacExternalDriveVolumeName();
  // Nothing when empty.
  static std::optional<std::string> getDisplayUserName();
  static std::optional<std::string> getLoginName();
  static std::optional<bool> getKnownFolderRedirectionActive();
  // Nothing removes the key; a name equal to the stored one is not written again.
  static void setMacExternalDriveVolumeName(const std::optional<std::string>& name);
};

}  // namespace kiv::ui
