// The system installer's stand-in, placed at sysPath("/usr/sbin/installer"):
//   installer -target LocalSystem -pkg PACKAGE
#include <iostream>
#include <string>
#include <vector>

#include "platform/launchd/installer.h"

int main(int argc, char** argv) {
  return kiv::platform::launchd::runInstaller(std::vector<std::string>(argv + 1, argv + argc), std::cout);
}
