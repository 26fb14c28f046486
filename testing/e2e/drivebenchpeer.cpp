/*
 * Finds rclone and ties its mount to an object's lifetime. The constructor prepares the folders,
 * starts the process and returns only once the mount is visible, so a caller can use the mount
 * point at once; the destructor ends the process and detaches a mount left behind.
 */
#include "testing/e2e/drivebenchpeer.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/drivecommands.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e::bench {

namespace fs = std::filesystem;

std::optional<fs::path> RcloneMount::program() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry means the current folder: "/a::/b" tries /a, then ".", then /b.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "rclone";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

RcloneMount::RcloneMount(const fs::path& program, const fs::path& source, const fs::path& mountPoint,
                         const fs::path& cache, const fs::path& logStem)
    : mountPoint_(mountPoint), logStem_(logStem) {
  std::error_code ec;
  fs::create_directories(mountPoint_);
  // Files cached by an earlier run would turn a first read into a warm one.
  fs::remove_all(cache, ec);
  fs::create_directories(cache);
  // An empty configuration: the source is a local folder, which needs none.
  const fs::path config = cache.parent_path() / (cache.filename().string() + ".conf");
  writeWhole(config, "");
  process_ = std::make_unique<ChildProcess>(
      program,
      std::vector<std::string>{"mount", source.string(), mountPoint_.string(), "--vfs-cache-mode", "full",
                               "--cache-dir", cache.string(), "--config", config.string()},
      logStem, false);
  // The wait ends early when the process dies, so a failed start is reported without waiting out
  // the time; the second check tells the two outcomes apart.
  if (!eventually([&] { return !process_->running() || mountedAt(mountPoint_); }) ||
      !mountedAt(mountPoint_)) {
    fail("rclone did not mount " + source.string() + tailOf(process_->errorPath()));
  }
}

RcloneMount::~RcloneMount() {
  // rclone unmounts when asked to end, after writing back what its cache holds.
  process_->signal(SIGTERM);
  if (!process_->wait(std::chrono::seconds(60))) {
    process_->signal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
  }
  // A killed rclone cannot unmount; -z detaches the folder even while it is busy.
  if (mountedAt(mountPoint_)) {
    ChildProcess unmount("/usr/bin/fusermount", {"-u", "-z", mountPoint_.string()},
                         logStem_.string() + "-unmount", false);
    unmount.wait(std::chrono::seconds(10));
  }
}

}  // namespace kiv::e2e::bench
