// launchctl, socketfilterfw, dsconfigad and codesign under the platform root: one program, told
// apart by the name it was started under (launchctl.h, systemtools.h).
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/launchd/launchctl.h"
#include "platform/launchd/systemtools.h"

int main(int argc, char** argv) {
  namespace launchd = kiv::platform::launchd;
  const std::string tool = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tool == "launchctl") {
    return launchd::runLaunchctl(args, std::cout);
  }
  if (tool == "socketfilterfw") {
    return launchd::runSocketFilterFirewall(args, std::cout);
  }
  if (tool == "dsconfigad") {
    return launchd::runDirectoryConfiguration(args, std::cout);
  }
  if (tool == "codesign") {
    return launchd::runCodesign(args, std::cout, std::cerr);
  }
  std::cerr << "kiv-systool: start it as launchctl, socketfilterfw, dsconfigad or codesign\n";
  return 64;
}
