/*
 * Decides whether a volume can hold domains and, if not, gathers the reasons as a bit set. The
 * path is checked for existence, then looked up twice: as a volume description from a session and
 * as a mount. The deeper of the two supplies the facts, and helpers turn these, either reason
 * names or a file system type with a read-only flag, into bits. A failure leaves the eligibility
 * empty and fills the error instead.
 */
#include "platform/fileprovider/volumeeligibility.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/volumes/volumes.h"

namespace kiv::platform::fileprovider {

namespace {

// Types are compared whole and by case, so a FUSE mount matches only under a listed name such as
// fuse.sshfs.
constexpr std::array<std::string_view, 14> kNetworkFileSystems = {
    "nfs", "nfs4", "cifs",  "smb3", "smbfs",     "fuse.sshfs",     "sshfs",
    "9p",  "afs",  "ncpfs", "ceph", "glusterfs", "fuse.glusterfs", "davfs"};
constexpr std::array<std::string_view, 9> kForeignFileSystems = {
    "vfat", "msdos", "fat", "exfat", "ntfs", "ntfs3", "fuseblk", "iso9660", "udf"};

bool isOneOf(const std::string& type, const auto& list) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

std::uint32_t reasonsByName(const std::vector<std::string>& names) {
  static constexpr std::pair<std::string_view, std::uint32_t> kNames[] = {
      {"unknown", unsupported_reason::kUnknown},           {"nonAPFS", unsupported_reason::kNonAPFS},
      {"nonEncrypted", unsupported_reason::kNonEncrypted}, {"readOnly", unsupported_reason::kReadOnly},
      {"network", unsupported_reason::kNetwork},           {"quarantined", unsupported_reason::kQuarantined}};
  std::uint32_t reasons = 0;
  for (const auto& name : names) {
    const auto it =
        std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return n.first == name; });
    // A name this layer does not know stands for a reason the framework cannot name either.
    reasons |= it != std::end(kNames) ? it->second : unsupported_reason::kUnknown;
  }
  return reasons;
}

// Bits add up: a read-only nfs mount gives 8 | 16 = 24. A missing or unlisted type adds none, so
// such a volume is eligible when writable.
std::uint32_t reasonsOf(const std::optional<std::string>& fileSystemType, bool readOnly) {
  std::uint32_t reasons = 0;
  if (readOnly) {
    reasons |= unsupported_reason::kReadOnly;
  }
  if (fileSystemType && isOneOf(*fileSystemType, kNetworkFileSystems)) {
    reasons |= unsupported_reason::kNetwork;
  } else if (fileSystemType && isOneOf(*fileSystemType, kForeignFileSystems)) {
    reasons |= unsupported_reason::kNonAPFS;
  }
  return reasons;
}

}  // namespace

VolumeEligibilityResult checkDomainsCanBeStoredOnVolume(const std::filesystem::path& volumeURL) {
  VolumeEligibilityResult result;
  std::error_code error;
  // For a path that is simply absent, exists returns false with the error code clear, hence the
  // fixed text.
  if (!std::filesystem::exists(volumeURL, error)) {
    result.error = "The volume at " + volumeURL.string() + " cannot be examined: " +
                   (error ? error.message() : std::string("no such file or directory"));
    return result;
  }
  const auto session = volumes::Session::create();
  const auto description = session ? session->describeVolumeAt(volumeURL) : std::nullopt;
  const auto mount = volumes::mountAt(volumeURL);
  std::uint32_t reasons = 0;
  // The volume table's entry, or a disk, answers unless a deeper mount (a network share inside
  // it) holds the path.
  const bool deeperMount = mount && (!description || !description->volumePath ||
                                     mount->mountPoint.lexically_normal().native().size() >
                                         description->volumePath->lexically_normal().native().size());
  // With the description at /Volumes/Disk (13 characters) and the mount at /Volumes/Disk/share
  // (19), the mount answers; at equal lengths the description does. A reason list that is given
  // but empty yields 0, meaning eligible, and the type is then not consulted.
  if (description && !deeperMount) {
    reasons = description->unsupportedReasons
                  ? reasonsByName(*description->unsupportedReasons)
                  : reasonsOf(description->fileSystemType, description->readOnly.value_or(false));
  } else if (mount) {
    reasons = reasonsOf(mount->fileSystemType, mount->readOnly);
  } else {
    result.error = "No mounted volume holds " + volumeURL.string();
    return result;
  }
  result.eligibility = VolumeEligibility{reasons == 0, reasons};
  return result;
}

}  // namespace kiv::platform::fileprovider
