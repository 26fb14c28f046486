// The facts about a pending update that the auto-updater, the menu-bar application and the
// per-user helper share: the machine-wide preferences of "com.kiv.desktop", which only the
// auto-updater (root) writes. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

namespace kiv {

inline constexpr const char* kAUPreferencesApplicationId = "com.kiv.desktop";

class AUPreferencesHelper {
 public:
  static void storeUpdateInfo(const std::string& version, bool isCritical);
  static void clearUpdateInfo();
  // Absent when missing or not a text.
  static std::optional<std::string> getUpdateVersion();
  static bool getUpdateIsCritical();
  static void setIsSilentUpdate(bool isSilent);
  static bool getIsSilentUpdate();
  static void setIsKivUIRunning(bool kivUIRunning);
  // True when never written: a first installation.
  static bool wasKivUIRunningBeforeUpdate();
  static void clearIsKivUIRunning();
};

}  // namespace kiv
