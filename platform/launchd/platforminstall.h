// kiv-platform-install ROOT: puts the system tools' stand-ins at their macOS paths below a platform
// root, so that programs running with KIV_PLATFORM_ROOT=ROOT find them through sysPath, and links
// the real ps, openssl, kill and killall beside them.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace kiv::platform::launchd {

// `programs` is the folder of the built stand-ins (kiv-installer, kiv-usertool, kiv-systool).
// Existing entries are replaced. False, with the reason on `out`, when a program or a real tool is
// missing or an entry cannot be made.
bool installPlatformTools(const std::filesystem::path& root, const std::filesystem::path& programs,
                          std::ostream& out);

}  // namespace kiv::platform::launchd
