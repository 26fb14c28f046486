// Applications as the system's application database knows them: the bundles of an identifier in
// the application folders and in the registry of bundles seen elsewhere, searches of the whole
// machine for them, their running programs' termination, the read-only state of the volume a
// bundle lies on, and users' home folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace kiv::platform::process {

// The registry of bundles that lie outside the application folders, a property list
// {"Applications": [paths]}, below the platform root.
inline constexpr char kApplicationRegistry[] = "/var/db/kiv-launchservices.plist";

// The bundles ("*.app" folders) whose CFBundleIdentifier is `bundleId`: those in
// sysPath("/Applications") and in $HOME/Applications, and in the folders directly inside them
// (as /Applications/Utilities), in name order, then those of the registry in its order; each path
// once. Links are not followed into folders.
std::vector<std::string> applicationURLs(const std::string& bundleId);

// Adds the bundle's path to the registry (made when missing); a path already there stays once.
// Throws std::system_error when the registry cannot be written.
void registerApplication(const std::string& path);

// The search of the whole machine for the bundles of an identifier, as a metadata query answers
// it: the system's application folders, those of the console user's home and the registry.
std::vector<std::string> spotlightBundlePaths(const std::string& bundleId);

// Whether the volume that holds `path` is mounted read-only; none, with errno kept, when the
// system cannot say (statvfs failed).
std::optional<bool> isOnReadOnlyVolume(const std::string& path);

// Asks a running application to end (SIGTERM), or ends it (SIGKILL), while it is still the program
// that was listed; true when the request was accepted (the program may still be running).
bool terminate(const RunningApplication& application);
bool forceTerminate(const RunningApplication& application);

// The home folder of a user: the one the platform root's table sysPath("/etc/kiv/homes") names
// (lines "name:/path"), else the system's user database; none for an unknown user.
std::optional<std::string> homeDirectoryOf(const std::string& user);

}  // namespace kiv::platform::process
