// kiv-platform-install ROOT: the system tools' stand-ins at their paths below ROOT (see
// platforminstall.h); the stand-ins are taken from this program's own folder.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/launchd/platforminstall.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kiv-platform-install ROOT\n";
    return 64;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "kiv-platform-install: cannot find its own folder\n";
    return 1;
  }
  return kiv::platform::launchd::installPlatformTools(argv[1], self.parent_path(), std::cerr) ? 0 : 1;
}
