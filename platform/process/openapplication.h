// Programs started on their own, in a session of their own, outliving the caller: an application
// bundle opened as the workspace opens it, and the jobs the launchd stand-in starts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::process {

struct OpenedApplication {
  // The started program's pid; 0 when it could not be started, `error` then says why.
  pid_t pid = 0;
  std::string executablePath;
  std::string error;
};

struct DetachedSpawn {
  std::vector<std::string> argv;  // the executable's path first
  // Switched to before the program starts (the caller must be root to switch).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // "NAME=value" entries; the caller's environment when none.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory = "/";
  // Standard output and error are appended to this file (made 0644 when missing); /dev/null when
  // none.
  std::optional<std::string> outputPath;
};

// Starts the program; it is not the caller's child, so nobody need reap it. `executablePath` is
// argv[0]; `error` says why when it could not start (also when the program's exec failed). Returns
// once the program runs as itself: the look-ups of running programs (runningApplications,
// isOfThisMachine) find it with its environment from then on.
OpenedApplication spawnDetached(const DetachedSpawn& spawn);

// Starts the bundle's program (Contents/MacOS/<CFBundleExecutable>, or the bundle's name when the
// key is missing) with `args`, standard input, output and error on /dev/null, in the folder "/",
// with the caller's environment. The program is not the caller's child: nobody need reap it. Fails
// when the bundle has no such executable or it cannot be run.
OpenedApplication openApplication(const std::string& bundlePath, const std::vector<std::string>& args = {});

}  // namespace kiv::platform::process
