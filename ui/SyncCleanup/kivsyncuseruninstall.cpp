/*
 * Runs one system command-line tool for each leftover and turns its exit status, or its failure to
 * start, into a yes or no; no step depends on the one before.
 */
#include "ui/SyncCleanup/kivsyncuseruninstall.h"

#include <string>
#include <vector>

#include "shared/IPC/mac/auserviceprotocol.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kivtask.h"

namespace kiv::ui {

namespace {

// The tool's exit status; none when it could not run.
std::optional<std::int32_t> runTool(const std::vector<std::string>& command) {
  try {
    // The first element of the result is the exit status.
    return NSTask::run(command, false).first;
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Cannot run " << command.front() << ": " << e.what();
    return std::nullopt;
  }
}

}  // namespace

bool KivSyncUserUninstall::disableFinderExtension() {
  // A tool that could not run yields an empty optional, which never equals 0, so it counts as a
  // failure just like a non-zero status.
  return runTool({"/usr/bin/pluginkit", "-e", "ignore", "-i",
                  std::string(ipc::AUServiceKivSyncBundleIdentifier) + ".findersyncext"}) == 0;
}

bool KivSyncUserUninstall::removeUserDefaults() {
  return runTool({"/usr/bin/defaults", "delete", ipc::AUServiceKivSyncBundleIdentifier}) == 0;
}

void KivSyncUserUninstall::run() {
  LUM_LOG_INFO << "Sync uninstall run";
  disableFinderExtension();
  removeUserDefaults();
  runTool({"/usr/bin/security", "delete-generic-password", "-c", "aapl", "-s", "Kiv Sync"});
}

}  // namespace kiv::ui
