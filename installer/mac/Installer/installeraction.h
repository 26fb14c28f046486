// The installer helper's entry: runs the one action the command line names
// (-InstallerAction preinstall|postinstall|exportlog [-InstallerPID N]) and gives its result.
#pragma once

#include <string>
#include <vector>

namespace kiv::installer {

// `argv` is the whole command line, the program first. The exit code is 0 for true, 1 for false.
bool runInstallerAction(const std::vector<std::string>& argv);

}  // namespace kiv::installer
