/*
 * Finds a process's name through /proc, from the link to its executable or, failing that, from its
 * command name.
 */
#include "platform/fileprovider/processname.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider {

std::string processNameOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::string exe = fs::read_symlink(base + "/exe", ec).string();
  if (!ec && !exe.empty()) {
    // Linux appends this to the link once the running file is unlinked; left on, the name would no
    // longer match.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    return fs::path(exe).filename().string();
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace kiv::platform::fileprovider
