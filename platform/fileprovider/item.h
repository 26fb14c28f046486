// The File Provider framework's item vocabulary as an extension speaks it: the item it hands to
// the framework (or receives as a template), its version, the field, capability and flag bits,
// content policies, the request options and the codes of the framework's item errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/foundation/plist.h"

namespace kiv::platform::fileprovider {

namespace code {
inline constexpr std::int64_t kFilenameCollision = -1001;
inline constexpr std::int64_t kDirectoryNotEmpty = -1007;
inline constexpr std::int64_t kCannotSynchronize = -2005;
inline constexpr std::int64_t kCocoaFeatureUnsupported = 3328;
inline constexpr std::int64_t kCocoaFileReadUnknown = 256;
}  // namespace code

// User-info keys of the framework's errors.
inline constexpr char kNonExistentItemIdentifierKey[] = "NSFileProviderErrorNonExistentItemIdentifier";
inline constexpr char kCollidingItemKey[] = "NSFileProviderErrorCollidingItem";
inline constexpr char kLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char kUnderlyingErrorKey[] = "NSUnderlyingError";

// The fields of an item that a request names (raw bits, as the framework numbers them).
using ItemFields = std::uint64_t;
namespace field {
inline constexpr ItemFields kContents = 1u << 0;
inline constexpr ItemFields kFilename = 1u << 1;
inline constexpr ItemFields kParentItemIdentifier = 1u << 2;
inline constexpr ItemFields kLastUsedDate = 1u << 3;
inline constexpr ItemFields kTagData = 1u << 4;
inline constexpr ItemFields kFavoriteRank = 1u << 5;
inline constexpr ItemFields kCreationDate = 1u << 6;
inline constexpr ItemFields kContentModificationDate = 1u << 7;
inline constexpr ItemFields kFileSystemFlags = 1u << 8;
inline constexpr ItemFields kExtendedAttributes = 1u << 9;
}  // namespace field
// "455: contents|filename|parentItemIdentifier|creationDate|contentModificationDate|fileSystemFlags|":
// the raw value, then each member's name followed by "|".
std::string describeItemFields(ItemFields fields);

// What the user may do with an item.
using ItemCapabilities = std::uint64_t;
namespace capability {
inline constexpr ItemCapabilities kAllowsReading = 1u << 0;
inline constexpr ItemCapabilities kAllowsWriting = 1u << 1;
inline constexpr ItemCapabilities kAllowsReparenting = 1u << 2;
inline constexpr ItemCapabilities kAllowsRenaming = 1u << 3;
inline constexpr ItemCapabilities kAllowsTrashing = 1u << 4;
inline constexpr ItemCapabilities kAllowsDeleting = 1u << 5;
}  // namespace capability

// Permission and visibility bits of an item.
using FileSystemFlags = std::uint64_t;
namespace fsflag {
inline constexpr FileSystemFlags kUserExecutable = 1u << 0;
inline constexpr FileSystemFlags kUserReadable = 1u << 1;
inline constexpr FileSystemFlags kUserWritable = 1u << 2;
inline constexpr FileSystemFlags kHidden = 1u << 3;
inline constexpr FileSystemFlags kPathExtensionHidden = 1u << 4;
}  // namespace fsflag

enum class ContentPolicy : int {
  Inherited = 0,
  DownloadLazily = 1,
  DownloadLazilyAndEvictOnRemoteUpdate = 2,
  DownloadEagerlyAndKeepDownloaded = 3,
};

// Options of the framework's item requests (raw bits).
using CreateItemOptions = std::uint64_t;
namespace createoption {
inline constexpr CreateItemOptions kMayAlreadyExist = 1u << 0;
inline constexpr CreateItemOptions kDeletionConflicted = 1u << 1;
}  // namespace createoption
// "3: mayAlreadyExist|deletionConflicted|", as describeItemFields.
std::string describeCreateItemOptions(CreateItemOptions options);
using ModifyItemOptions = std::uint64_t;
using DeleteItemOptions = std::uint64_t;
namespace deleteoption {
inline constexpr DeleteItemOptions kRecursive = 1u << 0;
}  // namespace deleteoption

// An item's version: opaque bytes of the extension's choosing for the contents and for the
// metadata, handed back as the base version of later requests.
struct ItemVersion {
  std::string contentVersion;
  std::string metadataVersion;
  bool operator==(const ItemVersion&) const = default;
};
// The component the framework puts in a base version for an item it made before the extension
// ever gave it a version; it equals no version bytes an extension hands out in practice.
const std::string& beforeFirstSyncComponent();

// A page of an enumeration: bytes of the extension's choosing, but for the framework's two
// initial pages, whose bytes no 8-byte page of an extension equals.
using Page = std::string;
const Page& initialPageSortedByDate();
const Page& initialPageSortedByName();

// Dates travel as the property-list Date; the extensions' records count seconds since 1970.
Date dateFromSecondsSince1970(std::int64_t seconds);
double secondsSince1970(const Date& date);

// An item of a domain. An extension implements it for the items it hands to the framework; the
// framework hands the extension items of its own as templates of new or changed items, which
// may leave any optional property unanswered. Implementations are immutable and may be read
// from any thread.
class Item {
 public:
  virtual ~Item() = default;

  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  // A uniform type identifier (platform/foundation/uti.h).
  virtual std::optional<std::string> contentType() const { return std::nullopt; }
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Date> creationDate() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
  virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
  virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
  virtual std::optional<FileSystemFlags> fileSystemFlags() const { return std::nullopt; }
  virtual std::optional<ContentPolicy> contentPolicy() const { return std::nullopt; }
  virtual std::optional<std::string> symlinkTargetPath() const { return std::nullopt; }
  // Upload state: false with a reason while the last upload failed.
  virtual bool isUploaded() const { return true; }
  virtual bool isShared() const { return false; }
  virtual bool isSharedByCurrentUser() const { return false; }
  // The owner's name in parts (given name first); none when unknown.
  virtual std::optional<std::vector<std::string>> ownerNameComponents() const { return std::nullopt; }
  // Decoration identifiers that the extension's bundle declares.
  virtual std::vector<std::string> decorations() const { return {}; }
  // Keys that the bundle's action rules test.
  virtual std::map<std::string, bool> userInfo() const { return {}; }
};

// An item of plain fields: what the framework hands an extension as the template of a new or
// changed item, and what tests make such templates with.
struct ItemTemplate : Item {
  ItemIdentifier identifier;
  ItemIdentifier parentIdentifier;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::int64_t> size;
  std::optional<Date> created;
  std::optional<Date> modified;
  std::optional<Date> lastUsed;
  std::optional<ItemVersion> version;
  std::optional<FileSystemFlags> flags;
  std::optional<std::string> symlinkTarget;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parentIdentifier; }
  std::string filename() const override { return name; }
  std::optional<std::string> contentType() const override { return type; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> creationDate() const override { return created; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  std::optional<Date> lastUsedDate() const override { return lastUsed; }
  std::optional<ItemVersion> itemVersion() const override { return version; }
  std::optional<FileSystemFlags> fileSystemFlags() const override { return flags; }
  std::optional<std::string> symlinkTargetPath() const override { return symlinkTarget; }
};

}  // namespace kiv::platform::fileprovider
