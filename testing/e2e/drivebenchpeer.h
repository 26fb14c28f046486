// The peer the drive bench holds the drive against, where it is installed: rclone's mount of a local
// folder with its full cache (--vfs-cache-mode full), the mount a user would pick instead, run on
// the same files and cores.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "testing/e2e/childprocess.h"

namespace kiv::e2e::bench {

class RcloneMount {
 public:
  // rclone's program, when it is installed.
  static std::optional<std::filesystem::path> program();

  // Mounts `source` at `mountPoint` (made when missing) with a cache of its own in `cache` (made
  // anew); fails the step when the mount does not come. Unmounted when destroyed.
  RcloneMount(const std::filesystem::path& program, const std::filesystem::path& source,
              const std::filesystem::path& mountPoint, const std::filesystem::path& cache,
              const std::filesystem::path& logStem);
  ~RcloneMount();
  RcloneMount(const RcloneMount&) = delete;
  RcloneMount& operator=(const RcloneMount&) = delete;

  const std::filesystem::path& mountPoint() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
  std::filesystem::path logStem_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kiv::e2e::bench
