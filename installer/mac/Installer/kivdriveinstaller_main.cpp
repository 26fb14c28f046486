// KivDriveInstaller: run as root by the installer package's scripts,
//   KivDriveInstaller -InstallerAction preinstall|postinstall|exportlog [-InstallerPID N]
// Exit code 0 when the action succeeded, 1 otherwise.
#include <string>
#include <vector>

#include "installer/mac/Installer/installeraction.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"

int main(int argc, char** argv) {
  const bool result = kiv::installer::runInstallerAction(std::vector<std::string>(argv, argv + argc));
  const int exitCode = result ? 0 : 1;
  LUM_LOG_INFO << "Exiting with code " << exitCode;
  kiv::platform::kivlogger::KivLoggerShutdown();
  return exitCode;
}
