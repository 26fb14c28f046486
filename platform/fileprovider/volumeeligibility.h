// Whether a volume can hold File Provider domains, as the framework's check answers it, decided
// from the volumes layer's description of the volume:
// - the volume table's "unsupportedReasons", when it gives them, are the answer;
// - otherwise a read-only volume gives readOnly, a network file system (nfs, cifs, smb3, sshfs,
//   9p, ...) network, and a file system that cannot keep a domain's files and attributes (vfat,
//   exfat, ntfs, iso9660, ...) nonAPFS; any other volume is eligible.
// The mount that holds the path is the deepest one: a network mount inside a disk's folder
// answers for itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform::fileprovider {

// The framework's reason bits.
namespace unsupported_reason {
inline constexpr std::uint32_t kUnknown = 1;
inline constexpr std::uint32_t kNonAPFS = 2;
inline constexpr std::uint32_t kNonEncrypted = 4;
inline constexpr std::uint32_t kReadOnly = 8;
inline constexpr std::uint32_t kNetwork = 16;
inline constexpr std::uint32_t kQuarantined = 32;
}  // namespace unsupported_reason

struct VolumeEligibility {
  bool eligible = false;
  std::uint32_t unsupportedReasons = 0;  // when not eligible
};

// Synchronous; any thread. Fails (with the error's description) when no mounted volume holds the
// path or the path cannot be examined.
struct VolumeEligibilityResult {
  std::optional<VolumeEligibility> eligibility;
  std::string error;
};
VolumeEligibilityResult checkDomainsCanBeStoredOnVolume(const std::filesystem::path& volumeURL);

}  // namespace kiv::platform::fileprovider
