/*
 * Passes the mount event to connected slots through one signal; a new slot joins behind those
 * already there.
 */
#include "tarnel/model/drive/basedrive.h"

namespace kiv {

BaseDrive::~BaseDrive() = default;

boost::signals2::connection BaseDrive::addDriveMountedCallback(const boost::signals2::slot<void()>& slot) {
  return driveMounted_.connect(slot, boost::signals2::at_back);
}

void BaseDrive::notifyMountAppeared() {
  driveMounted_();
}

}  // namespace kiv
