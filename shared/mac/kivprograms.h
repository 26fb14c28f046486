// The user-facing programs as the auto-updater and the installer helper look for them: the
// bundle identifiers of the main application and of the menu-bar application inside it, and the
// executable name under which the streaming engine runs. One name per program, the one the build
// installs.
#pragma once

namespace kiv {

// The installed application; its bundle holds every program below.
inline constexpr const char* kKivInstalledApplicationPath = "/Applications/Kiv.app";
inline constexpr const char* kKivMainBundleIdentifier = "com.kiv.desktop";
inline constexpr const char* kKivUIBundleIdentifier = "com.kiv.desktop.ui";
// The menu-bar application's bundle inside the main application's.
inline constexpr const char* kKivUIEmbeddedBundlePath = "Contents/Resources/Kiv UI.app";
// The auto-updater daemon's executable file name.
inline constexpr const char* kKivAutoupdaterProcessName = "Kiv_Autoupdater";
// The streaming engine's executable file name (compared ignoring case).
inline constexpr const char* kKivEngineProcessName = "fpetarnel";

}  // namespace kiv
