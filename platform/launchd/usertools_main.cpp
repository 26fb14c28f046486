// pluginkit, defaults and security as the user's session runs them: one program, told apart by
// the name it was started under (see usertools.h).
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/launchd/usertools.h"

int main(int argc, char** argv) {
  const std::string tool = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
  return kiv::platform::launchd::runUserTool(tool, std::vector<std::string>(argv + 1, argv + argc),
                                             std::cout);
}
