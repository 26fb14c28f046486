// Follows the machine's volumes and reports each appearance, disappearance and change of mount
// path or name as a VolumeInfo, for every volume or for one tracked volume.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes/volumes.h"

namespace kiv {

// One volume as an event found it.
class VolumeInfo {
 public:
  VolumeInfo(const boost::uuids::uuid& uuid, std::string name, bool isInternal, bool isMounted,
             bool isDefault, std::optional<std::filesystem::path> pathURL, bool hasRole);

  const boost::uuids::uuid& uuid() const { return uuid_; }
  const std::string& name() const { return name_; }
  bool isInternal() const { return isInternal_; }
  // Always false in a disappearance.
  bool isMounted() const { return isMounted_; }
  // The boot volume, mounted at "/".
  bool isDefault() const { return isDefault_; }
  // The mount path; empty when not mounted and in a disappearance.
  const std::optional<std::filesystem::path>& pathURL() const { return pathURL_; }
  // The media carries at least one role.
  bool hasRole() const { return hasRole_; }

  bool operator==(const VolumeInfo&) const = default;

 private:
  boost::uuids::uuid uuid_;
  std::string name_;
  bool isInternal_;
  bool isMounted_;
  bool isDefault_;
  std::optional<std::filesystem::path> pathURL_;
  bool hasRole_;
};

// Callbacks run on the listener's own serial thread "disk arbitration event listening", one at a
// time and never on the caller's threads; a callback that touches shared state locks it. A volume
// whose description lacks its UUID, its internal flag or its name is not reported. Destroying the
// listener stops the events: no callback runs once the destructor has returned.
class VolumeEventListener {
 public:
  using Callback = std::function<void(const VolumeInfo&)>;

  // Any callback may be empty (its events are dropped). With `uuidToTrack` only that volume is
  // reported. Nothing is reported before startListening.
  VolumeEventListener(Callback volumeAppearedCallback, Callback volumeDisappearedCallback,
                      Callback volumeDescriptionChangedCallback,
                      std::optional<boost::uuids::uuid> uuidToTrack);
  ~VolumeEventListener();
  VolumeEventListener(const VolumeEventListener&) = delete;
  VolumeEventListener& operator=(const VolumeEventListener&) = delete;

  // Starts the events, the volumes present now first, reported as appeared; false when the
  // volumes cannot be watched. Meant to be called once.
  bool startListening();

  // Each event reads the callback of its kind afresh.
  void setVolumeAppearedCallback(Callback callback);
  void setVolumeDisappearedCallback(Callback callback);
  void setVolumeDescriptionChangedCallback(Callback callback);

  // The UUID of the volume mounted at "/", looked up afresh.
  std::optional<boost::uuids::uuid> getBootVolumeUUID() const;
  // The UUID written as text in the canonical 8-4-4-4-12 form (either letter case).
  static std::optional<boost::uuids::uuid> uuidFromCFUUID(const std::optional<std::string>& text);

 private:
  bool isDefaultBootVolume(const boost::uuids::uuid& volumeUUID) const;
  static std::optional<std::vector<std::string>> copyDiskRoles(
      const platform::volumes::DiskDescription& disk);
  std::optional<VolumeInfo> getVolumeInfo(const platform::volumes::DiskDescription& disk,
                                          bool diskDisappeared) const;
  void handle(const Callback VolumeEventListener::*which, const platform::volumes::DiskDescription& disk,
              bool diskDisappeared);

  mutable std::mutex callbacksMutex_;  // guards the three callbacks
  Callback volumeAppearedCallback_;
  Callback volumeDisappearedCallback_;
  Callback volumeDescriptionChangedCallback_;
  const std::optional<boost::uuids::uuid> uuidToTrack_;
  // Last: its destruction stops the events before anything above goes.
  std::unique_ptr<platform::volumes::Session> session_;
};

}  // namespace kiv
