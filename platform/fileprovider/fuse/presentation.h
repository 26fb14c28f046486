// kivfpd's presentation of its domains: where FUSE is usable, each domain's replica moves to a
// private backing folder beside the domain's state and is mounted at the domain's folder, so that
// every program uses the drive while kivfpd and its extensions use the backing folder. Without
// FUSE (or with KIV_FP_MOUNT=0) the domains' folders stay plain folders of placeholders.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fileprovider/fuse/mount.h"

namespace kiv::platform::fileprovider::daemon {
struct ServiceState;
}

namespace kiv::platform::fileprovider::fuse {

// The backing folder of a domain's mounted replica: ~/Library/Application Support/FileProvider/
// <identifier>/replica.
std::filesystem::path backingFolder(const std::string& domainIdentifier);

class Presentation {
 public:
  // Mounts every domain of the state and keeps the state's hooks so that domains added, renamed
  // or removed later are mounted and unmounted with them. Says once why it does not mount.
  Presentation(std::shared_ptr<daemon::ServiceState> state, Log log);
  // Unmounts everything (as end()).
  ~Presentation();
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;

  bool mounting() const { return mounting_; }

  // For the daemon's end, with the state's lock taken for good: each mount is detached and its
  // backing folder moved back to the domain's folder, without waiting for the mount's threads.
  void end();

  struct Presented;

 private:
  // Under the state's lock.
  void present(const std::string& domainIdentifier);
  void withdraw(const std::string& domainIdentifier);

  std::shared_ptr<daemon::ServiceState> state_;
  Log log_;
  bool mounting_ = false;
  std::map<std::string, std::unique_ptr<Presented>> mounts_;  // under the state's lock
};

}  // namespace kiv::platform::fileprovider::fuse
