// Follows one external volume by its UUID and tells where it is mounted right now, for the
// File Provider domain that lives on that volume.
#pragma once

#include <boost/filesystem/path.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

class VolumeEventListener;
class VolumeInfo;

// The volume UUID given to follow is not a UUID; carries the text as its message.
KIV_DECLARE_EXCEPTION(InvalidVolumeUUIDException, BaseException);

// Any thread may ask; the answers reflect the latest volume event and never wait. The volume's
// events arrive on the listener's own thread; none runs once the destructor has begun.
class MountPointMonitor {
 public:
  // Follows the volume whose UUID `volumeUUID` gives in the 8-4-4-4-12 text form (either letter
  // case). Throws InvalidVolumeUUIDException for any other text, since the listener would then
  // report every volume and the path would follow whichever spoke last.
  explicit MountPointMonitor(const std::string& volumeUUID);
  virtual ~MountPointMonitor();
  MountPointMonitor(const MountPointMonitor&) = delete;
  MountPointMonitor& operator=(const MountPointMonitor&) = delete;

  // Starts the volume's events, an already mounted volume first; false when the volumes cannot
  // be watched (the mount path then stays empty).
  bool startMonitoring();

  // The volume's current mount path; empty while the volume is not mounted.
  virtual std::optional<boost::filesystem::path> getMountPathIfMounted() const;
  // The UUID of the volume it follows, as given.
  virtual std::string getMountPointUUID() const;

 protected:
  // For doubles that answer the getters themselves: follows no volume.
  MountPointMonitor();

 private:
  // Called from the listener's callbacks.
  void updateMountPath(const VolumeInfo* info) KIV_REQUIRES(mutex_);
  void onVolumeEvent(const VolumeInfo& info);

  std::string volumeUUID_;
  mutable Mutex mutex_;
  std::unique_ptr<VolumeEventListener> listener_;
  std::optional<boost::filesystem::path> mountPath_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
