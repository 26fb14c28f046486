// The in-process notifications that the application's windows post and follow (the default
// center, posted on the main thread).
#pragma once

namespace kiv::ui {

inline constexpr const char* kUpdateIsAvailableNotification = "auipchandler.updateavailable";
inline constexpr const char* kBringToFrontNotification = "NotificationManager.bring_to_front";
inline constexpr const char* kWillShowLegacyFTUXNotification = "FTUXManager.willShowLegacyFTUX";
inline constexpr const char* kVolumeMountStatusChangedNotification = "VolumeManager.volumeMountStatusChanged";

}  // namespace kiv::ui
