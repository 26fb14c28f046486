/*
 * Turns one engine record, with optional sharing data, into the item shown to the File Provider
 * framework. The work is split in two: make() checks the record, stores its fields and derives
 * versions, capabilities and flags once, and the const getters then answer from those stored
 * fields alone. Content type, decorations and userInfo are worked out on each read, the latter two
 * with the help of tables built on first use. The root and trash folders are recognised by inode
 * and answer with fixed identities whatever the record says. A record that fails a check yields a
 * null pointer and a log line, never a half-filled item.
 */
#include "FileProviderExt/fileprovideritem.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/uploadingerror.h"
#include "platform/foundation/uti.h"
#include "shared/mac/fpeutil.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// The keys of userInfo and the menu item each tests; HIDE_CONTENT has none.
constexpr std::array<std::pair<const char*, CloudProviderContextMenuItem::type>, 26> kUserInfoKeys = {{
    {"ViewOnKiv", CloudProviderContextMenuItem::VIEW_ON_KIV},
    {"CopySharedLink", CloudProviderContextMenuItem::COPY_SHARED_LINK},
    {"EmailSharedLink", CloudProviderContextMenuItem::EMAIL_SHARED_LINK},
    {"Lock", CloudProviderContextMenuItem::LOCK},
    {"Unlock", CloudProviderContextMenuItem::UNLOCK},
    {"CreateKivnote", CloudProviderContextMenuItem::CREATE_KIVNOTE},
    {"CreateKivcanvas", CloudProviderContextMenuItem::CREATE_KIVCANVAS},
    {"ManageCollaborators", CloudProviderContextMenuItem::MANAGE_COLLABORATORS},
    {"MarkForOffline", CloudProviderContextMenuItem::MARK_FOR_OFFLINE},
    {"UnmarkForOffline", CloudProviderContextMenuItem::UNMARK_FOR_OFFLINE},
    {"SearchInFolder", CloudProviderContextMenuItem::SEARCH_IN_FOLDER},
    {"IgnoredItemMessage", CloudProviderContextMenuItem::IGNORED_ITEM_MESSAGE},
    {"ManualRefreshFile", CloudProviderContextMenuItem::MANUAL_REFRESH_FILE},
    {"ManualRefreshFolder", CloudProviderContextMenuItem::MANUAL_REFRESH_FOLDER},
    {"SendToKivSign", CloudProviderContextMenuItem::SEND_TO_KIV_SIGN},
    {"Preferences", CloudProviderContextMenuItem::PREFERENCES},
    {"HideFile", CloudProviderContextMenuItem::HIDE_FILE},
    {"HideFolder", CloudProviderContextMenuItem::HIDE_FOLDER},
    {"AskKivAI", CloudProviderContextMenuItem::ASK_KIV_AI},
    {"Share", CloudProviderContextMenuItem::SHARE},
    {"SummarizeWithKivAI", CloudProviderContextMenuItem::SUMMARIZE_WITH_KIV_AI},
    {"OpenWithClaudeCode", CloudProviderContextMenuItem::OPEN_WITH_CLAUDE_CODE},
    {"OpenWithClaudeCowork", CloudProviderContextMenuItem::OPEN_WITH_CLAUDE_COWORK},
    {"OpenWithCursor", CloudProviderContextMenuItem::OPEN_WITH_CURSOR},
    {"OpenWithCodex", CloudProviderContextMenuItem::OPEN_WITH_CODEX},
    {"OpenWithChatGPT", CloudProviderContextMenuItem::OPEN_WITH_CHATGPT},
}};

// The decoration of each badge, built once per process from the main bundle's identifier.
const std::map<SyncIconOverlay::type, std::string>& decorationIdentifiers() {
  // A function-local static is initialised on the first call, by one thread even if several arrive
  // together, and later calls only read it. An overlay without an entry, such as Synced, simply
  // has no badge. Locked is the one whose suffix differs from its enumerator's name.
  static const std::map<SyncIconOverlay::type, std::string> identifiers = [] {
    const std::string prefix = FpeUtils::mainBundleIdentifier();
    return std::map<SyncIconOverlay::type, std::string>{
        {SyncIconOverlay::Pending, prefix + ".Pending"},
        {SyncIconOverlay::Problem, prefix + ".Problem"},
        {SyncIconOverlay::Locked, prefix + ".LockedBySelf"},
        {SyncIconOverlay::LockedByOther, prefix + ".LockedByOther"},
        {SyncIconOverlay::AvailableOffline, prefix + ".AvailableOffline"},
        {SyncIconOverlay::LockedByCollab, prefix + ".LockedByCollab"},
    };
  }();
  return identifiers;
}

// Each boolean contributes its own bit independently of the others: a record that is readable and
// writable only gives 2 | 4 = 6.
fp::FileSystemFlags fileSystemFlagsOf(const FpeFileSystemFlags& flags) {
  fp::FileSystemFlags bits = 0;
  if (flags.isUserReadable) {
    bits |= fp::fsflag::kUserReadable;
  }
  if (flags.isUserWritable) {
    bits |= fp::fsflag::kUserWritable;
  }
  if (flags.isUserExecutable) {
    bits |= fp::fsflag::kUserExecutable;
  }
  if (flags.isFileSystemHidden) {
    bits |= fp::fsflag::kHidden;
  }
  if (flags.isExtensionHidden) {
    bits |= fp::fsflag::kPathExtensionHidden;
  }
  return bits;
}

}  // namespace

std::shared_ptr<FileProviderItem> FileProviderItem::make(const TarnelToFpeNodeMetadata& record,
                                                         const std::optional<IWorkSharing>& sharing) {
  const TarnelNodeMetadata& inner = record.tarnelNodeMetadata;
  // Unsigned fields never take a negative number: such a record is not one the engine makes.
  if (inner.inodeId < 0 || inner.parentId < 0 || inner.size < 0) {
    KIVFP_LOG_ERROR << "Failed to create the FileProviderItem: negative inode " << inner.inodeId
                    << ", parent " << inner.parentId << " or size " << inner.size;
    return nullptr;
  }
  // Uses plain new because the constructor is private: make_shared would construct the object from
  // outside the class and could not reach it.
  std::shared_ptr<FileProviderItem> item(new FileProviderItem());
  // The casts to unsigned keep the value exactly, since negatives were turned away above. Without
  // that check an inode of -1 would become 18446744073709551615.
  item->inodeId_ = static_cast<std::uint64_t>(inner.inodeId);
  item->parentInodeId_ = static_cast<std::uint64_t>(inner.parentId);
  item->name_ = inner.name;
  item->type_ = inner.type;
  // An optional field of the record: when the engine did not set it, the item counts as no
  // symlink.
  item->isSymlink_ = inner.__isset.isSymlink && inner.isSymlink;
  item->createdAt_ = fp::dateFromSecondsSince1970(inner.createdAtTimestamp);
  item->modifiedAt_ = fp::dateFromSecondsSince1970(inner.modifiedAtTimestamp);
  item->isLocked_ = inner.isLocked;
  item->flags_ = record.flags;
  item->size_ = static_cast<std::uint64_t>(inner.size);
  item->uploadingErrorReason_ = record.uploadingErrorReason;
  // Derived from the reason rather than read separately, so the uploaded state and the stored
  // reason cannot contradict each other.
  item->isUploaded_ = record.uploadingErrorReason == UploadingErrorReason::NONE;
  item->contentVersion_ = record.contentVersion;

  // The parent and the name are encoded along with the engine's counter, so a rename or a move
  // gives a new version even if the counter stands still. The raw name goes in here, also for root
  // and trash, whose filename() ignores it.
  auto metadataVersion =
      FpeUtils::encodeTarnelToSystemMetadataVersion(record.metadataVersion, inner.parentId, item->name_);
  if (!metadataVersion) {
    KIVFP_LOG_ERROR << "Failed to create the FileProviderItem due to metadata encoding failure";
    return nullptr;
  }
  item->metadataVersion_ = std::move(*metadataVersion);

  // An overlay the engine left unset is treated as Synced, which carries no decoration.
  item->iconOverlay_ = record.__isset.iconOverlay ? record.iconOverlay : SyncIconOverlay::Synced;
  item->fpeContextMenuItems_.reserve(record.fpeContextMenuItems.size());
  // Every menu item is kept, including one without a key in kUserInfoKeys; userInfo() just has no
  // entry to show it under.
  for (const auto menuItem : record.fpeContextMenuItems) {
    item->fpeContextMenuItems_.push_back(static_cast<std::int32_t>(menuItem));
  }
  item->contentPolicyValue_ =
      record.__isset.contentPolicyMFO ? record.contentPolicyMFO : ContentPolicy::Inherited;

  // Trashing is never offered; the known folders' protected parent cannot be deleted; a
  // collaboration document the user may not write stays read-only.
  fp::ItemCapabilities capabilities = fp::capability::kAllowsReading | fp::capability::kAllowsReparenting |
                                      fp::capability::kAllowsRenaming | fp::capability::kAllowsDeleting;
  // The four rights above make 45, and writing adds 2, so an unlocked item starts from 47 and a
  // locked one from 45.
  if (!item->isLocked_) {
    capabilities |= fp::capability::kAllowsWriting;
  }
  if ((item->flags_ & kNoUnlinkFlag) != 0) {
    // Keeps the low four bits and so removes deleting, whose value is 32: 47 becomes 15 and 45
    // becomes 13. Reading, writing, reparenting and renaming pass through unchanged.
    capabilities &= 15;
  }
  // Has to follow the lock test, which is what sets the writing bit. Without sharing data nothing
  // is restricted, and on a locked item the bit is already clear, so 45 stays 45.
  if (sharing && !sharing->hasReadWritePermissions) {
    capabilities &= ~fp::capability::kAllowsWriting;
  }
  item->itemCapabilities_ = capabilities;

  // Without sharing data the defaults stand: not shared, and no owner list at all. That differs
  // from a shared document whose owner has no name, which stores an empty list.
  if (sharing) {
    item->isShared_ = sharing->isShared;
    item->isSharedByCurrentUser_ = sharing->isSharedByCurrentUser;
    item->ownerNameComponents_ = sharing->ownerNameComponents;
  }
  item->fileSystemFlags_ = fileSystemFlagsOf(record.fileSystemFlags);
  return item;
}

fp::ItemIdentifier FileProviderItem::itemIdentifier() const {
  return FPEUtil::convertInodeIdtoItemId(inodeId_);
}

// Root and trash are their own parents, so a walk upwards ends there and the stored parent inode
// is not consulted for them.
fp::ItemIdentifier FileProviderItem::parentItemIdentifier() const {
  if (inodeId_ == kRootFolderInodeId) {
    return fp::kRootContainerItemIdentifier;
  }
  if (inodeId_ == kTrashFolderInodeId) {
    return fp::kTrashContainerItemIdentifier;
  }
  return FPEUtil::convertInodeIdtoItemId(parentInodeId_);
}

std::string FileProviderItem::filename() const {
  if (inodeId_ == kRootFolderInodeId) {
    return "root";
  }
  if (inodeId_ == kTrashFolderInodeId) {
    return "trash";
  }
  return name_;
}

// The kind decides before the name does, so a folder called "photos.pdf" is still a folder. Only a
// plain file is judged by its extension.
std::optional<std::string> FileProviderItem::contentType() const {
  switch (type_) {
    case ItemType::FOLDER:
    case ItemType::LEGACY_FUSE_PACKAGE:
      return std::string(kp::uti::kFolder);
    case ItemType::MAC_PACKAGE:
      return std::string(kp::uti::kPackage);
    case ItemType::FILE: {
      // Tested before the extension, because a link named "report.pdf" is a link and not a PDF.
      if (isSymlink_) {
        return std::string(kp::uti::kSymbolicLink);
      }
      // The path's extension includes the dot, which is cut off for the lookup: "report.pdf" gives
      // ".pdf" and then "pdf". A name without an extension, or one like ".profile" whose only dot
      // comes first, gives an empty string.
      std::string extension = std::filesystem::path(name_).extension().string();
      if (!extension.empty()) {
        extension.erase(0, 1);
      }
      // Passing kData makes an unknown extension resolve to a type that still conforms to data.
      // When no type comes back, as for a name without an extension, the generic item type below
      // is used.
      if (auto type = kp::uti::typeForExtension(extension, kp::uti::kData)) {
        return type;
      }
      return std::string(kp::uti::kItem);
    }
  }
  // Reached only when the record holds a number that ItemType does not name; the named kinds have
  // all returned above.
  return std::string(kp::uti::kItem);
}

std::optional<fp::ItemVersion> FileProviderItem::itemVersion() const {
  return fp::ItemVersion{std::to_string(contentVersion_), metadataVersion_};
}

std::optional<fp::ContentPolicy> FileProviderItem::contentPolicy() const {
  switch (contentPolicyValue_) {
    case ContentPolicy::DownloadLazily:
    // The framework evicts on its own schedule; the engine's evict-on-update is its business.
    case ContentPolicy::DownloadLazilyAndEvictOnRemoteUpdate:
      return fp::ContentPolicy::DownloadLazily;
    case ContentPolicy::DownloadEagerlyAndKeepDownloaded:
      return fp::ContentPolicy::DownloadEagerlyAndKeepDownloaded;
    // Covers Inherited itself and any number the enum does not name, so an unfamiliar policy falls
    // back to the parent's.
    default:
      return fp::ContentPolicy::Inherited;
  }
}

std::vector<std::string> FileProviderItem::decorations() const {
  const auto& identifiers = decorationIdentifiers();
  const auto it = identifiers.find(iconOverlay_);
  if (it == identifiers.end()) {
    return {};
  }
  return {it->second};
}

std::map<std::string, bool> FileProviderItem::userInfo() const {
  // The keys in the map's order, worked out once: each entry then goes at the map's end.
  static const std::array<std::size_t, kUserInfoKeys.size()> kInOrder = [] {
    // Sorts positions rather than the table itself, which is constexpr and cannot be reordered.
    std::array<std::size_t, kUserInfoKeys.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
      // The views compare the characters; comparing the const char pointers would order them by
      // address. The result agrees with the order std::string keys have in the map.
      return std::string_view(kUserInfoKeys[a].first) < std::string_view(kUserInfoKeys[b].first);
    });
    return order;
  }();
  std::map<std::string, bool> info;
  for (const std::size_t i : kInOrder) {
    const auto& [key, menuItem] = kUserInfoKeys[i];
    // The hint spares a tree search only because the keys arrive in ascending order; in another
    // order the map would still be right, just slower to fill. Each key is entered whether or not
    // the item has the action, so a reader finds false rather than a missing key.
    info.emplace_hint(info.end(), key,
                      std::find(fpeContextMenuItems_.begin(), fpeContextMenuItems_.end(),
                                static_cast<std::int32_t>(menuItem)) != fpeContextMenuItems_.end());
  }
  return info;
}

std::optional<FpeError> FileProviderItem::uploadingError() const {
  // The kind and the symlink flag go in beside the reason, so the error can depend on what failed
  // to upload as well as why.
  return makeUploadingError(uploadingErrorReason_, type_, isSymlink_);
}

}  // namespace kiv::extension
