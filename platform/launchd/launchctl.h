// The stand-in of launchctl, placed at sysPath("/bin/launchctl"): loads the jobs of launchd
// property lists (Label, ProgramArguments, RunAtLoad, UserName, EnvironmentVariables,
// WorkingDirectory, StandardOutPath) into the system domain or a user's gui/<uid> domain, starts
// each on its own as the domain's user, stops them, and keeps disabled services apart. Its state
// is sysPath("/var/db/kiv-launchd/"): a record per loaded job (jobs/<label>.json) and the set of
// disabled services (disabled.json). There is no keep-alive: a job that ends stays loaded, not
// running.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kiv::platform::launchd {

inline constexpr char kLaunchdState[] = "/var/db/kiv-launchd";

// Runs `launchctl` with the arguments (after the program name), writing what it prints to `out`:
// - load PLIST and bootstrap DOMAIN PLIST ("system", "gui/<uid>"): 5 with "Input/output error"
//   for a disabled service, 2 for a missing or unreadable list, 22 for a list without a label
//   or program, 37 for a loaded label;
// - unload PLIST, bootout DOMAIN PLIST and bootout DOMAIN/LABEL: SIGTERM, then SIGKILL after
//   5 seconds; 113 when the label is not loaded;
// - enable and disable DOMAIN/LABEL;
// - list: "PID\tStatus\tLabel" and a line per job of the caller's domain (root: the system's).
// Other uses print the usage and return 64. `load` without a domain uses the system's for root
// and the caller's gui domain otherwise; only root loads into another user's domain.
int runLaunchctl(const std::vector<std::string>& args, std::ostream& out);

}  // namespace kiv::platform::launchd
