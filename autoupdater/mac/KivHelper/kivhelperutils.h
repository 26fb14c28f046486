// The per-user helper's look-up and start of the main sync application, and the one request it
// makes of the auto-updater (clearing the running flag), which the helper's parts share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::helper {

inline constexpr const char* kivBundleIdentifier = "com.kiv.desktop";

// Opens the installed main sync application and waits for the outcome, at most 30 seconds.
void launch_app_with_open_application();
// Whether a program of the bundle runs from inside an installed copy of the main sync application
// (the application itself, or one of the programs it holds, such as its Finder extension).
bool is_app_running(const std::string& bundleIdentifier);
bool is_lum_running();
// The newest installed copy (by creation date; on equal dates the first listed), or
// "/Applications/Kiv.app" when none is registered.
std::string path_of_installed_kiv_app();
std::vector<std::string> urls_for_bundle_identifier(const std::string& bundleIdentifier);

// Asks the auto-updater to clear "IsKivUIRunning"; the completion gets nothing on success or the
// error's description, on any thread, once.
using ClearIsKivUIRunning = std::function<void(std::function<void(std::optional<std::string> error)>)>;

}  // namespace kiv::helper
