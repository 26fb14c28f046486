// Ordinary programs run on the drive as a user's shell runs them (an argument vector, no shell
// between), and kivfinder for what no ordinary program does: the main job's drive road, its
// benchmarks and the drive's end-to-end tests use them alike.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv::e2e {

// Whether a file system other than its parent's is mounted at `path`.
bool mountedAt(const std::filesystem::path& path);

// The running kivfpext started by kivfpd `daemon` that hosts the extension module `bundle` names
// (its folder's name, e.g. "kivfileprovider.appex"); -1 when none does.
pid_t extensionHostOf(pid_t daemon, const std::string& bundle);

class DriveCommands {
 public:
  // `buildDir` holds platform/kivfinder; `drive` is the domain's folder; each program's output
  // stays in `logs`.
  DriveCommands(std::filesystem::path buildDir, std::filesystem::path drive, std::filesystem::path logs);

  struct Ran {
    int status = -1;  // 128 + the signal that ended it
    std::string out;
    std::string err;
  };
  // Runs `program` (a name looked up on the PATH, or a path) until it ends; one that does not end
  // within `timeout` (a step's, 30 s, unless given) fails the step.
  Ran run(const std::string& program, const std::vector<std::string>& args,
          std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The same, failing the step unless it ends with status 0; returns its standard output.
  std::string must(const std::string& program, const std::vector<std::string>& args,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // kivfinder with `args`, which must succeed; returns its standard output.
  std::string finder(const std::vector<std::string>& args) const;
  Ran finderRun(const std::vector<std::string>& args) const;

  // The absolute path of a path relative to the drive.
  std::string onDrive(const std::string& path) const;
  // `ls -l` of a folder of the drive: each entry's name and size.
  std::map<std::string, std::uint64_t> longListing(const std::string& folder) const;
  // `kivfinder ls` of a folder: the entries' names.
  std::vector<std::string> finderListing(const std::string& folder) const;
  // `kivfinder stat` of an item.
  nlohmann::json finderStat(const std::string& path) const;

  const std::filesystem::path& drive() const { return drive_; }
  std::filesystem::path kivfinder() const { return buildDir_ / "platform" / "kivfinder"; }

 private:
  std::filesystem::path buildDir_;
  std::filesystem::path drive_;
  std::filesystem::path logs_;
  mutable int runs_ = 0;
};

}  // namespace kiv::e2e
