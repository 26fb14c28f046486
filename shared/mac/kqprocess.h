// The running processes of the machine by name, and the walk up a process's ancestry, as the
// updater, the installer and the menu-bar application ask for them.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class KQProcess {
 public:
  KQProcess(pid_t pid, std::string path);

  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // The last component of the executable's path.
  std::string name() const;

  // Every process whose executable path can be read, in the order the system lists them.
  static std::vector<KQProcess> allProcesses();
  // The first process whose name equals `name` ignoring case.
  static std::optional<KQProcess> processWithName(const std::string& name);
  static bool isProcessRunning(const std::string& name);
  // The nearest of the calling process and its ancestors (at most 100 in all) whose name
  // equals `name` exactly; -1 when there is none.
  static pid_t findParentPidWithName(const std::string& name);

 private:
  pid_t pid_;
  std::string path_;
};

}  // namespace kiv
