// AUPromptManager's look-up of the user-facing programs and their forced stop.
#include <csignal>
#include <filesystem>
#include <vector>

#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/text.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kivprograms.h"
#include "shared/mac/kqprocess.h"

namespace kiv::au {

namespace fs = std::filesystem;
namespace process = kiv::platform::process;

namespace {

std::optional<uid_t> consoleUserId() {
  const auto name = process::consoleUser();
  return name ? process::userId(*name) : std::nullopt;
}

// Whether the executable lies inside the installed application, the one an installation replaces.
bool isInstalledExecutable(const std::string& path) {
  std::error_code ec;
  const auto installed = fs::weakly_canonical(kp::sysPath(kKivInstalledApplicationPath), ec);
  if (ec) {
    return false;
  }
  const auto relative = fs::path(path).lexically_relative(installed);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The first running program of the bundle inside the installed application, the console
// user's before anyone else's.
std::optional<process::RunningApplication> firstApplication(const std::string& bundleId) {
  std::vector<process::RunningApplication> installed;
  for (auto& application : process::runningApplications(bundleId)) {
    if (isInstalledExecutable(application.executablePath)) {
      installed.push_back(std::move(application));
    }
  }
  if (installed.empty()) {
    return std::nullopt;
  }
  if (const auto uid = consoleUserId()) {
    for (const auto& application : installed) {
      if (application.uid == *uid) {
        return application;
      }
    }
  }
  return installed.front();
}

}  // namespace

pid_t AUPromptManager::getKivEnginePid() {
  const auto application = firstApplication(kKivMainBundleIdentifier);
  return application ? application->pid : -1;
}

pid_t AUPromptManager::getKivTarnelPid() {
  // By its executable's name, as the installer helper looks for it, inside the installed
  // application only: a program of that name elsewhere is not one an installation replaces.
  for (const auto& candidate : KQProcess::allProcesses()) {
    if (kp::text::compareIgnoreCase(candidate.name(), kKivEngineProcessName) == 0 &&
        isInstalledExecutable(candidate.path())) {
      LUM_LOG_INFO << "Found: pid=" << candidate.pid() << ", path=" << candidate.path();
      return candidate.pid();
    }
  }
  LUM_LOG_INFO << "Not found: " << kKivEngineProcessName;
  return -1;
}

pid_t AUPromptManager::getKivUIPid() {
  const auto main = firstApplication(kKivMainBundleIdentifier);
  if (!main) {
    return -1;
  }
  if (doesKivUIExist(main->bundlePath)) {
    const auto ui = firstApplication(kKivUIBundleIdentifier);
    return ui ? ui->pid : -1;
  }
  return main->pid;
}

bool AUPromptManager::isConsoleUser(uid_t uid) {
  const auto console = consoleUserId();
  return console && *console == uid;
}

bool AUPromptManager::doesKivUIExist(const std::string& bundlePath) {
  std::error_code ec;
  return fs::is_directory(fs::path(bundlePath).lexically_normal() / kKivUIEmbeddedBundlePath, ec);
}

bool AUPromptManager::stopProcessWithPid(pid_t pid, const std::string& processName) {
  const std::string prefix = "[AUPromptManager stopProcessWithPid] - ";
  if (pid < 1) {
    LUM_LOG_INFO << prefix << "No " << processName << " process found with PID " << pid;
    return true;
  }
  // Only the console user's copy of the installed programs: never another user's process, nor a
  // program of the same name elsewhere.
  const auto uid = consoleUserId();
  const auto path = process::pathOf(pid);
  auto outcome = process::SignalOutcome::refused;
  if (!path) {
    outcome = process::SignalOutcome::gone;
  } else if (uid && isInstalledExecutable(*path)) {
    outcome = process::signalProgram(pid, *path, *uid, SIGKILL, timing_.killedExitWait);
  }
  switch (outcome) {
    case process::SignalOutcome::signalled:
    case process::SignalOutcome::gone:
      LUM_LOG_INFO << prefix << processName << " process with PID " << pid << " has been stopped.";
      return true;
    case process::SignalOutcome::refused:
      LUM_LOG_ERROR << prefix << processName << " process with PID " << pid
                    << " failed to stop: not the console user's installed program ("
                    << path.value_or("(unknown)") << ")";
      return false;
    case process::SignalOutcome::failed:
      break;
  }
  LUM_LOG_ERROR << prefix << processName << " process with PID " << pid << " failed to stop.";
  return false;
}

bool AUPromptManager::stopKivUIProcess() {
  return stopProcessWithPid(getKivUIPid(), "Kiv UI");
}

bool AUPromptManager::stopKivEngineProcess() {
  return stopProcessWithPid(getKivEnginePid(), "Engine");
}

bool AUPromptManager::stopKivTarnelProcess() {
  return stopProcessWithPid(getKivTarnelPid(), "Tarnel");
}

}  // namespace kiv::au
