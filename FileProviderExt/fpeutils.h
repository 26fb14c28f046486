// The small conversions between the File Provider framework's vocabulary and the engine's that
// the whole extension shares: item identifiers and inodes, enumeration pages and page markers,
// the engine's item version and the framework's metadata-version bytes, and the extension's
// custom context-menu actions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cloudprovidercontextmenuitem_types.h"
#include "platform/fileprovider/item.h"
#include "shell_types.h"

namespace kiv::extension {

// The engine's inodes of the two containers.
inline constexpr std::uint64_t kTrashFolderInodeId = 1;
inline constexpr std::uint64_t kRootFolderInodeId = 2;

// Class operations only; the two action tables are built once, on first use, from the main
// bundle's identifier. Safe from any thread.
class FpeUtils {
 public:
  // The root container is inode 2, the trash container inode 1, a decimal number of at least 1
  // itself; anything else (the working set, text, 0, overflow) none.
  static std::optional<std::uint64_t> convertItemIdtoInodeId(const kp::fileprovider::ItemIdentifier& itemId);

  // The framework's two initial pages are marker 0; otherwise the page's first 8 bytes,
  // little-endian (a shorter page is padded with zeros).
  static std::int64_t convertPageToPageMarker(const std::string& page);
  // The 8-byte page of a marker.
  static std::string convertPageMarkerToPage(std::int64_t pageMarker);

  // The item's metadata version: MetadataVersionInfo {version, parent or 0, name or ""} in the
  // compact protocol. All three fields are always written, so an absent name and an empty name
  // give the same bytes. None when the record cannot be written.
  static std::optional<std::string> encodeTarnelToSystemMetadataVersion(
      std::int64_t tarnelMetadataVersion, std::optional<std::int64_t> tarnelParentId,
      const std::optional<std::string>& tarnelName);
  // Reads bytes written by the encoder, and the shorter form that leaves an absent name out;
  // none for anything else (logged). A decoded record without parent or name reads 0 and "".
  static std::optional<MetadataVersionInfo> decodeSystemMetadataVersion(
      const std::string& baseMetadataVersion);

  // Table A: the engine's menu item of a custom action identifier (bundle identifier + suffix).
  static std::optional<CloudProviderContextMenuItem::type> menuItemForAction(
      const std::string& actionIdentifier);
  // Table B: the title shown for a custom action, localized.
  static std::optional<std::string> titleForAction(const std::string& actionIdentifier);
  // The action identifier of a menu item, if the extension offers one.
  static std::optional<std::string> actionIdentifierForMenuItem(CloudProviderContextMenuItem::type menuItem);

  // The main bundle's identifier, or "" without one.
  static std::string mainBundleIdentifier();
};

}  // namespace kiv::extension
