// Follows one external volume by its UUID and tells where it is mounted right now, for the
// File Provider domain that lives on that volume.
#pragma once

#include <boost/filesystem/path.hpp>
#include <optional>
#include <string>

namespace kiv {

// Any thread may ask; the answers reflect the latest volume event and never wait.
class MountPointMonitor {
 public:
  virtual ~MountPointMonitor() = default;

  // The volume's current mount path; empty while the volume is not mounted.
  virtual std::optional<boost::filesystem::path> getMountPathIfMounted() const = 0;
  // The UUID of the volume it follows.
  virtual std::string getMountPointUUID() const = 0;
};

}  // namespace kiv
