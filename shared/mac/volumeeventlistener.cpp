/*
 * Turns disk events from a platform session into VolumeInfo values and hands them to the owner's
 * callbacks. startListening registers three handlers on the session, and each goes through handle
 * with a pointer to the callback member for its kind. handle copies that callback under the mutex,
 * getVolumeInfo filters and converts the description, and the callback then runs without the lock.
 * The setters take the same mutex, so callbacks can be replaced while events arrive.
 */
#include "shared/mac/volumeeventlistener.h"

#include <boost/uuid/string_generator.hpp>
#include <cctype>

namespace kiv {

namespace volumes = platform::volumes;

namespace {

constexpr char kQueueLabel[] = "disk arbitration event listening";

// Accepts 36 characters: 32 hexadecimal digits and hyphens at offsets 8, 13, 18 and 23. This runs
// ahead of Boost's string_generator, which also takes other spellings, such as braces or no
// hyphens, and throws on malformed text.
bool isCanonicalUuidText(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

VolumeInfo::VolumeInfo(const boost::uuids::uuid& uuid, std::string name, bool isInternal, bool isMounted,
                       bool isDefault, std::optional<std::filesystem::path> pathURL, bool hasRole)
    : uuid_(uuid),
      name_(std::move(name)),
      isInternal_(isInternal),
      isMounted_(isMounted),
      isDefault_(isDefault),
      pathURL_(std::move(pathURL)),
      hasRole_(hasRole) {}

VolumeEventListener::VolumeEventListener(Callback volumeAppearedCallback, Callback volumeDisappearedCallback,
                                         Callback volumeDescriptionChangedCallback,
                                         std::optional<boost::uuids::uuid> uuidToTrack)
    : volumeAppearedCallback_(std::move(volumeAppearedCallback)),
      volumeDisappearedCallback_(std::move(volumeDisappearedCallback)),
      volumeDescriptionChangedCallback_(std::move(volumeDescriptionChangedCallback)),
      uuidToTrack_(uuidToTrack),
      session_(volumes::Session::create()) {}

VolumeEventListener::~VolumeEventListener() {
  if (session_) {
    // Taking the queue away ends delivery while the callbacks and the mutex still exist, since the
    // handlers use them through `this`. The session is null when it could not be created.
    session_->setQueue(std::nullopt);
  }
}

bool VolumeEventListener::startListening() {
  if (!session_) {
    return false;
  }
  session_->setQueue(std::string(kQueueLabel));
  // The handlers capture a bare `this`, so the listener must stay at its address and outlive
  // delivery; that is why copying is deleted and the destructor detaches the queue.
  session_->onAppeared([this](const volumes::DiskDescription& disk) {
    handle(&VolumeEventListener::volumeAppearedCallback_, disk, false);
  });
  session_->onDisappeared([this](const volumes::DiskDescription& disk) {
    handle(&VolumeEventListener::volumeDisappearedCallback_, disk, true);
  });
  // Only a change of mount path or name is asked for. Which of them changed is ignored, because
  // handle builds a complete VolumeInfo from the description each time.
  session_->onDescriptionChanged({volumes::DescriptionKey::VolumePath, volumes::DescriptionKey::VolumeName},
                                 [this](const volumes::DiskDescription& disk,
                                        const std::vector<volumes::DescriptionKey>& /*changedKeys*/) {
                                   handle(&VolumeEventListener::volumeDescriptionChangedCallback_, disk,
                                          false);
                                 });
  return true;
}

void VolumeEventListener::setVolumeAppearedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex_);
  volumeAppearedCallback_ = std::move(callback);
}

void VolumeEventListener::setVolumeDisappearedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex_);
  volumeDisappearedCallback_ = std::move(callback);
}

void VolumeEventListener::setVolumeDescriptionChangedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex_);
  volumeDescriptionChangedCallback_ = std::move(callback);
}

void VolumeEventListener::handle(const Callback VolumeEventListener::*which,
                                 const volumes::DiskDescription& disk, bool diskDisappeared) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    // Calling a copy outside the lock lets a callback use the setters without deadlocking on this
    // non-recursive mutex. An event that has already taken its copy may still run the old callback
    // after a setter returns.
    callback = this->*which;
  }
  // Testing for an empty callback first also spares the boot volume lookup that getVolumeInfo
  // makes.
  if (!callback) {
    return;
  }
  if (auto info = getVolumeInfo(disk, diskDisappeared)) {
    callback(*info);
  }
}

std::optional<VolumeInfo> VolumeEventListener::getVolumeInfo(const volumes::DiskDescription& disk,
                                                             bool diskDisappeared) const {
  const std::optional<boost::uuids::uuid> uuid = uuidFromCFUUID(disk.volumeUUID);
  // deviceInternal is tested for presence, not for its value, so an external volume (false) is
  // still reported. Without a tracked UUID every volume passes that part of the test.
  if (!uuid || (uuidToTrack_ && *uuidToTrack_ != *uuid) || !disk.deviceInternal || !disk.volumeName) {
    return std::nullopt;
  }
  const bool isDefault = isDefaultBootVolume(*uuid);
  const std::optional<std::vector<std::string>> roles = copyDiskRoles(disk);
  const bool hasRole = roles && !roles->empty();
  std::optional<std::filesystem::path> path;
  // The path is dropped for a disappearance even if the description still has one. Since isMounted
  // is path.has_value(), a volume at "/Volumes/A" is mounted when it appears and unmounted,
  // without a path, when it goes.
  if (!diskDisappeared) {
    path = disk.volumePath;
  }
  return VolumeInfo(*uuid, *disk.volumeName, *disk.deviceInternal, path.has_value(), isDefault, path,
                    hasRole);
}

std::optional<boost::uuids::uuid> VolumeEventListener::getBootVolumeUUID() const {
  if (!session_) {
    return std::nullopt;
  }
  const std::optional<volumes::DiskDescription> boot = session_->describeVolumeAt("/");
  // The description must name "/" itself as its mount path; a missing path compares unequal, so it
  // too gives no boot volume.
  if (!boot || boot->volumePath != std::filesystem::path("/")) {
    return std::nullopt;
  }
  return uuidFromCFUUID(boot->volumeUUID);
}

std::optional<boost::uuids::uuid> VolumeEventListener::uuidFromCFUUID(
    const std::optional<std::string>& text) {
  if (!text || !isCanonicalUuidText(*text)) {
    return std::nullopt;
  }
  return boost::uuids::string_generator()(*text);
}

bool VolumeEventListener::isDefaultBootVolume(const boost::uuids::uuid& volumeUUID) const {
  const std::optional<boost::uuids::uuid> boot = getBootVolumeUUID();
  // When the boot volume cannot be determined, no volume counts as the default.
  return boot && *boot == volumeUUID;
}

std::optional<std::vector<std::string>> VolumeEventListener::copyDiskRoles(
    const volumes::DiskDescription& disk) {
  return disk.mediaRoles;
}

}  // namespace kiv
