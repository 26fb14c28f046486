// The folders of one main-job run below a fresh temporary folder (the user's HOME, the platform
// root, the runtime folder of kivfpd, the extension's container, the cloud, the peers' logs), and
// the file helpers the job checks them with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::e2e {

class Workspace {
 public:
  // Creates the folders, owner-only, for the product `product`; throws std::runtime_error when it
  // cannot. The folders stay: the job removes them when it has nothing to show.
  explicit Workspace(std::string product);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path platformRoot() const { return root_ / "platform"; }
  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path container() const { return root_ / "group"; }
  std::filesystem::path cloud() const { return root_ / "cloud"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path engineLogs() const;
  std::filesystem::path database() const;

 private:
  std::string product_;
  std::filesystem::path root_;
};

// Throws std::runtime_error when the file cannot be read or written.
std::string readWhole(const std::filesystem::path& path);
void writeWhole(const std::filesystem::path& path, const std::string& contents);
// The contents of a regular file, or nothing when there is none at the path.
std::optional<std::string> readIfThere(const std::filesystem::path& path);

// Bytes that no compression or deduplication shortens, the same for the same seed.
std::string noise(std::size_t size, std::uint64_t seed);

// The last lines of a file under its name, indented for a failure's explanation; empty for an
// empty or missing file.
std::string tailOf(const std::filesystem::path& path, std::size_t lines = 5);
// The same for the newest file in `folder`.
std::string newestLogTail(const std::filesystem::path& folder);

}  // namespace kiv::e2e
