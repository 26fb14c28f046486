// The system installer's stand-in: installs a signed package on the machine's root
// (sysPath("/")) after checking it whole, running its scripts around the payload, and keeps the
// installer log at sysPath("/var/log/install.log").
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kiv::platform::launchd {

inline constexpr char kInstallLog[] = "/var/log/install.log";

// Exit statuses of `installer`.
inline constexpr int kInstallSucceeded = 0;
inline constexpr int kInstallFailed = 1;
inline constexpr int kInstallUsage = 2;

// Runs `installer -target LocalSystem -pkg PATH` (the arguments after the program name). The
// package must be signed by a chain that leads to the pinned anchors, its table must match its
// checksum and signature and every file its checksums; the payload is then extracted from those
// same bytes under the root, between scripts/preinstall and scripts/postinstall, each run from a
// private copy of the package's scripts folder with the
// package path, the install location, the target volume and the root as arguments. A refused
// preinstall leaves the root untouched. Messages go to `out` and to the installer log.
int runInstaller(const std::vector<std::string>& args, std::ostream& out);

}  // namespace kiv::platform::launchd

namespace kp = kiv::platform;
