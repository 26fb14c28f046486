/*
 * Turns volume events into a mount path that other threads can read. The constructor checks the
 * UUID and hands one handler to the listener for all three of its callbacks; startMonitoring then
 * starts the listening. Each event sets or clears the path under the mutex that the getter takes
 * as well.
 */
#include "tarnel/runtime/process/mountpointmonitor.h"

#include "shared/logging/log.h"
#include "shared/mac/volumeeventlistener.h"

namespace kiv {

namespace {

boost::uuids::uuid parseVolumeUUID(const std::string& text) {
  const std::optional<boost::uuids::uuid> uuid = VolumeEventListener::uuidFromCFUUID(text);
  if (!uuid) {
    KIV_LOG_ERROR << "The volume UUID to follow is not a UUID: " << text;
    KIV_THROW(InvalidVolumeUUIDException() << exceptionExceptionMessage("Not a volume UUID: " + text));
  }
  return *uuid;
}

}  // namespace

MountPointMonitor::MountPointMonitor() = default;

MountPointMonitor::MountPointMonitor(const std::string& volumeUUID) : volumeUUID_(volumeUUID) {
  // Parsed before the listener is made, so a text that is not a UUID throws with no listener to
  // undo.
  const boost::uuids::uuid uuid = parseVolumeUUID(volumeUUID_);
  const auto onEvent = [this](const VolumeInfo& info) { onVolumeEvent(info); };
  listener_ = std::make_unique<VolumeEventListener>(onEvent, onEvent, onEvent, uuid);
}

MountPointMonitor::~MountPointMonitor() {
  // The listener's callbacks reach into this object: stopping it first waits for a running one
  // and drops the queued ones while the mount path and its mutex still exist.
  listener_.reset();
}

bool MountPointMonitor::startMonitoring() {
  // The default constructor leaves listener_ null, and such a monitor answers false.
  return listener_ && listener_->startListening();
}

std::optional<boost::filesystem::path> MountPointMonitor::getMountPathIfMounted() const {
  MutexLock lock(mutex_);
  return mountPath_;
}

std::string MountPointMonitor::getMountPointUUID() const {
  return volumeUUID_;
}

void MountPointMonitor::onVolumeEvent(const VolumeInfo& info) {
  MutexLock lock(mutex_);
  updateMountPath(&info);
}

void MountPointMonitor::updateMountPath(const VolumeInfo* info) {
  // An event without a path clears the stored one, so the path of an earlier mount does not
  // linger.
  if (info && info->pathURL()) {
    mountPath_ = boost::filesystem::path(info->pathURL()->native());
  } else {
    mountPath_.reset();
  }
}

}  // namespace kiv
