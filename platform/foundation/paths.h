// Where the platform stand-ins keep things: the user's home folder, macOS system paths
// relocated under one root, and application-group containers.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::platform {

// The user's home folder: $HOME, or the password database's entry when HOME is unset.
std::filesystem::path homeFolder();

// The platform root when $KIV_PLATFORM_ROOT names none.
inline constexpr char kDefaultPlatformRoot[] = "/var/lib/kiv-platform";

// A macOS absolute path ("/Library/LaunchDaemons/x.plist") relocated under
// $KIV_PLATFORM_ROOT (default kDefaultPlatformRoot), so code keeps the macOS literals
// while tests point the root at a temporary folder.
std::filesystem::path sysPath(std::string_view absolutePath);

// The shared container of an application group: $HOME/Library/Group Containers/<groupId>,
// or $KIV_GROUP_CONTAINER when that is set (tests and the stand-in peers share one folder
// that way). The folder is created (0700) when missing, as the system does on first use.
// Throws std::invalid_argument for an empty id or one that is not a single path component.
std::filesystem::path groupContainer(std::string_view groupId);

}  // namespace kiv::platform

namespace kp = kiv::platform;
