// The shared prompt definitions: the distributed notifications by which the auto-updater tells the
// menu-bar application and the per-user helper about updates, their answers, and their keys.
#pragma once

namespace kiv {

inline constexpr const char* AUPromptUpdateAvailableNotification = "com.kiv.drive.au.updateavailable";
inline constexpr const char* AUPromptUpdateAvailableReceivedNotification =
    "com.kiv.drive.au.updateavailable.ack";
inline constexpr const char* AUPromptLaunchKivNotification = "com.kiv.drive.au.launchkiv";
inline constexpr const char* AUPromptLaunchKivReceivedNotification = "com.kiv.drive.au.launchkiv.ack";
// The menu-bar application's names when it runs with "UI_Testing"; the auto-updater neither posts
// nor answers them.
inline constexpr const char* AUPromptUpdateAvailableTestNotification =
    "com.kiv.drive.au.test.updateavailable";
inline constexpr const char* AUPromptUpdateAvailableReceivedTestNotification =
    "com.kiv.drive.au.test.updateavailable.ack";
inline constexpr const char* AUPromptUpdateOnQuitTestNotification = "com.kiv.drive.au.test.updateonquit";
inline constexpr const char* AUPromptUpdateOnQuitReceivedTestNotification =
    "com.kiv.drive.au.test.updateonquit.ack";
// Keys of the update-available notification's user info.
inline constexpr const char* AUPromptParamVersion = "version";
inline constexpr const char* AUPromptParamCriticalUpdate = "isCritical";

}  // namespace kiv
