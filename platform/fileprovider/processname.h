// The name by which a program is known to the drive's deny-list: its executable's.
#pragma once

#include <sys/types.h>

#include <string>

namespace kiv::platform::fileprovider {

// The executable name of a running process: the last step of /proc/PID/exe (never the
// 15-character command name, unless the executable cannot be read); empty when the process is
// gone.
std::string processNameOf(pid_t pid);

}  // namespace kiv::platform::fileprovider
