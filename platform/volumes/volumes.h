// The machine's volumes and their events, as the system's disk arbitration reports them: the
// block-device mounts of /proc/self/mountinfo plus the volume table
// sysPath("/etc/kiv/volumes.json"), whose entries add volumes or replace those of the same UUID or
// mount path.
//
// The table is {"volumes": [{"uuid", "name", "internal", "path", "protocol", "roles",
// "browsable", "fileSystem", "readOnly", "unsupportedReasons", "sealed", "encrypted",
// "coreStorageEncrypted"}, ...]}; a field that is missing or
// of the wrong type leaves that key out of the description, and a table that does not parse (or is
// over 1 MiB) is ignored until it is fixed. A mounted block device is browsable and carries its
// file system's type, whether it is mounted read-only and whether its device encrypts
// (mediaEncrypted); the ones mounted at "/" and "/home" hold the users' data (the "Data" role).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::volumes {

// One volume's description; a key that the source does not give is empty.
struct DiskDescription {
  std::optional<std::string> volumeUUID;  // text, upper case for a mounted file system's UUID
  std::optional<std::string> volumeName;
  std::optional<bool> deviceInternal;
  std::optional<std::filesystem::path> volumePath;  // only while mounted
  std::optional<std::string> deviceProtocol;
  std::optional<std::vector<std::string>> mediaRoles;  // the media's "Role" property
  std::optional<bool> browsable;
  std::optional<std::string> fileSystemType;  // as the mount table names it: "ext4", "vfat", ...
  std::optional<bool> readOnly;
  // Only from the table: the reasons the volume cannot hold a File Provider domain, by name
  // ("unknown", "nonAPFS", "nonEncrypted", "readOnly", "network", "quarantined"), in place of
  // those the file system would give.
  std::optional<std::vector<std::string>> unsupportedReasons;
  // The media's "Sealed" text (only from the table), "Encrypted" and "CoreStorage Encrypted" (only
  // from the table).
  std::optional<std::string> mediaSealed;
  std::optional<bool> mediaEncrypted;
  std::optional<bool> mediaCoreStorageEncrypted;

  bool operator==(const DiskDescription&) const = default;
};

// The keys whose changes a description-changed callback can ask for.
enum class DescriptionKey { VolumePath, VolumeName };

// Delivers events only while it has a queue: one at a time, in order, on a thread of this layer.
// A volume is reported as disappeared with its last description. Changes are noticed through
// inotify on the table's folder and the mount table's change notification.
class Session {
 public:
  using DiskCallback = std::function<void(const DiskDescription&)>;
  using DescriptionChangedCallback =
      std::function<void(const DiskDescription&, const std::vector<DescriptionKey>& changedKeys)>;

  // Null when the volumes cannot be watched.
  static std::unique_ptr<Session> create();
  // As setQueue(std::nullopt).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // With a label: starts delivering on a thread named after it. Without: once this returns no
  // callback runs any more; a running one is waited for, unless this is called from inside it.
  void setQueue(const std::optional<std::string>& label);

  // Each registration first gets every volume present at that moment reported as appeared (to
  // that callback alone), then the later appearances.
  void onAppeared(DiskCallback callback);
  void onDisappeared(DiskCallback callback);
  // Called when one of `keys` changed.
  void onDescriptionChanged(std::vector<DescriptionKey> keys, DescriptionChangedCallback callback);

  // The mounted volume that holds `path` (the longest mount path above or at it; the table's entry
  // on a tie), read afresh; nullopt when none does.
  std::optional<DiskDescription> describeVolumeAt(const std::filesystem::path& path) const;
  // Every volume present now, read afresh: the mounted block devices and the table's entries,
  // each once.
  std::vector<DiskDescription> presentVolumes() const;

 private:
  struct State;
  explicit Session(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether the block device ("major:minor" below `sysBlock`, the kernel's /sys/dev/block) encrypts
// what it holds: a dm-crypt device, or one whose every underlying device does (a logical volume
// on an encrypted one). False when nothing says so.
bool isEncryptedBlockDevice(const std::filesystem::path& sysBlock, const std::string& deviceNumber);

// One entry of the process's mount table, of any kind (network and virtual file systems too).
struct Mount {
  std::filesystem::path mountPoint;
  std::string fileSystemType;
  std::string source;
  bool readOnly = false;  // the mount or its file system is read-only
};

// The mount that holds `path` (the longest mount point above or at it; the last mounted on a tie),
// read afresh; nullopt when none does.
std::optional<Mount> mountAt(const std::filesystem::path& path);

// The UUID of the volume that holds `path`, as describeVolumeAt gives it; nullopt when the volumes
// cannot be read or the volume has none.
std::optional<std::string> volumeUUIDAt(const std::filesystem::path& path);

// The machine's serial number: the table's top-level "serialNumber" text, else the firmware's
// (/sys/class/dmi/id/product_serial), with surrounding white space removed; nullopt when neither
// gives a non-empty text.
std::optional<std::string> platformSerialNumber();

}  // namespace kiv::platform::volumes

namespace kp = kiv::platform;
