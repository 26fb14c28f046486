/*
 * Finds processes by the file name of their executable. One route lists all pids and compares
 * names ignoring case; the other climbs from the calling process through its parents and needs an
 * exact match. Each call takes a fresh look at the system, so a pid it returns may have ended by
 * the time it is used.
 */
#include "shared/mac/kqprocess.h"

#include "platform/foundation/text.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"

#include <unistd.h>
#include <cerrno>
#include <filesystem>

namespace kiv {
namespace {

namespace process = platform::process;

// The first match in listing order wins when several processes share the name, and the caller's
// own process can be that match.
std::optional<KQProcess> findByName(const std::string& name) {
  for (auto& candidate : KQProcess::allProcesses()) {
    if (platform::text::compareIgnoreCase(candidate.name(), name) == 0) {
      LUM_LOG_INFO << "Found: pid=" << candidate.pid() << ", path=" << candidate.path();
      return candidate;
    }
  }
  LUM_LOG_INFO << "Not found";
  return std::nullopt;
}

}  // namespace

KQProcess::KQProcess(pid_t pid, std::string path) : pid_(pid), path_(std::move(path)) {}

std::string KQProcess::name() const {
  return std::filesystem::path(path_).filename().string();
}

std::vector<KQProcess> KQProcess::allProcesses() {
  std::vector<KQProcess> all;
  for (pid_t pid : process::listPids()) {
    // A pid whose path cannot be read, for instance because the process has just ended, is left
    // out of the list.
    if (auto path = process::pathOf(pid)) {
      all.emplace_back(pid, std::move(*path));
    }
  }
  return all;
}

std::optional<KQProcess> KQProcess::processWithName(const std::string& name) {
  LUM_LOG_INFO << "processWithName: " << name;
  return findByName(name);
}

bool KQProcess::isProcessRunning(const std::string& name) {
  LUM_LOG_INFO << "isProcessRunning: " << name;
  return findByName(name).has_value();
}

pid_t KQProcess::findParentPidWithName(const std::string& name) {
  LUM_LOG_INFO << "findParentPIDWithName: " << name;
  pid_t pid = ::getpid();
  // The caller itself is step 0. The walk ends at parent pid 0 or after 100 processes, so it
  // finishes even if the parent links formed a loop.
  for (int step = 0; pid != 0 && step < 100; ++step) {
    LUM_LOG_INFO << step << ": pid=" << pid;
    auto info = process::shortInfo(pid);
    if (!info) {
      LUM_LOG_INFO << "proc_pidinfo result: 0 (" << errno << ")";
      return -1;
    }
    std::string processName;
    if (auto path = process::pathOf(pid)) {
      processName = std::filesystem::path(*path).filename().string();
    } else {
      LUM_LOG_ERROR << "Failed to get pid path";
      // Without a path the walk goes on with the command name from the process information, so one
      // unreadable ancestor does not end the search.
      processName = info->command;
    }
    LUM_LOG_INFO << "name: " << processName;
    if (processName == name) {
      LUM_LOG_INFO << "Found match";
      return pid;
    }
    pid = info->parentPid;
  }
  return -1;
}

}  // namespace kiv
