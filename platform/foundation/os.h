// The emulated operating-system version, so that branches on macOS releases (13.3, 15,
// 26) run and can be tested on this platform.
#pragma once

#include <compare>
#include <optional>
#include <string>

namespace kiv::platform::os {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The version in sysPath("/etc/kiv/os-version") ("13.3", "13.3.1" or "15"; read on every
// call so a test may rewrite it), else the test override, else 15.0. An unreadable or
// malformed file counts as absent.
Version version();

// Replaces the version for this process (std::nullopt restores the file and default).
// The override wins over the file.
void setVersionForTesting(std::optional<Version> version);

// The system's version text in the style of the process-information service:
// "Version 15.0 (Build Linux <kernel release>)"; the patch number appears only when it is
// not 0 ("Version 13.3.1 (Build ...)"), and the build part names the real kernel.
std::string versionString();

}  // namespace kiv::platform::os

namespace kp = kiv::platform;
