// The only kind of item the extension hands to the File Provider framework: one engine record
// (with the collaboration data of an iWork document) turned into what the framework asks of an
// item, all derived once at construction. Made only by FileProviderItemFactory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "FileProviderExt/iworkitems.h"
#include "fpenodemetadata_types.h"
#include "platform/fileprovider/item.h"

namespace kiv::extension {

class FileProviderItem : public kp::fileprovider::Item {
 public:
  // None when the record makes no item: a negative inode, parent or size, or a metadata
  // version that cannot be encoded (logged).
  static std::shared_ptr<FileProviderItem> make(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                                const std::optional<IWorkSharing>& sharing);

  // The framework's properties.
  kp::fileprovider::ItemIdentifier itemIdentifier() const override;
  kp::fileprovider::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<std::string> contentType() const override;
  std::optional<std::int64_t> documentSize() const override { return static_cast<std::int64_t>(size_); }
  std::optional<kp::Date> creationDate() const override { return createdAt_; }
  std::optional<kp::Date> contentModificationDate() const override { return modifiedAt_; }
  std::optional<kp::Date> lastUsedDate() const override { return std::nullopt; }
  std::optional<kp::fileprovider::ItemVersion> itemVersion() const override;
  std::optional<kp::fileprovider::ItemCapabilities> capabilities() const override {
    return itemCapabilities_;
  }
  std::optional<kp::fileprovider::FileSystemFlags> fileSystemFlags() const override {
    return fileSystemFlags_;
  }
  std::optional<kp::fileprovider::ContentPolicy> contentPolicy() const override;
  bool isUploaded() const override { return isUploaded_; }
  bool isShared() const override { return isShared_; }
  bool isSharedByCurrentUser() const override { return isSharedByCurrentUser_; }
  std::optional<std::vector<std::string>> ownerNameComponents() const override {
    return ownerNameComponents_;
  }
  std::vector<std::string> decorations() const override;
  std::map<std::string, bool> userInfo() const override;
  // Why the last upload failed, for Finder; none while uploaded. A new error on every read.
  std::optional<FpeError> uploadingError() const;

  // The stored fields.
  std::uint64_t inodeId() const { return inodeId_; }
  std::uint64_t parentInodeId() const { return parentInodeId_; }
  const std::string& name() const { return name_; }
  ItemType::type type() const { return type_; }
  std::uint64_t size() const { return size_; }
  bool isLocked() const { return isLocked_; }
  bool isSymlink() const { return isSymlink_; }
  std::int32_t flags() const { return flags_; }
  UploadingErrorReason::type uploadingErrorReason() const { return uploadingErrorReason_; }
  ContentPolicy::type contentPolicyValue() const { return contentPolicyValue_; }
  std::int64_t contentVersion() const { return contentVersion_; }
  const std::string& metadataVersion() const { return metadataVersion_; }
  SyncIconOverlay::type iconOverlay() const { return iconOverlay_; }
  const std::vector<std::int32_t>& fpeContextMenuItems() const { return fpeContextMenuItems_; }

  // The flag of the protected parent of redirected known folders (SF_NOUNLINK).
  static constexpr std::int32_t kNoUnlinkFlag = 0x00100000;

 private:
  FileProviderItem() = default;

  std::uint64_t inodeId_ = 0;
  std::uint64_t parentInodeId_ = 0;
  std::string name_;
  ItemType::type type_ = ItemType::FILE;
  std::uint64_t size_ = 0;
  kp::Date createdAt_;
  kp::Date modifiedAt_;
  bool isLocked_ = false;
  std::int32_t flags_ = 0;
  bool isUploaded_ = true;
  UploadingErrorReason::type uploadingErrorReason_ = UploadingErrorReason::NONE;
  kp::fileprovider::FileSystemFlags fileSystemFlags_ = 0;
  ContentPolicy::type contentPolicyValue_ = ContentPolicy::Inherited;
  std::int64_t contentVersion_ = 0;
  std::string metadataVersion_;
  kp::fileprovider::ItemCapabilities itemCapabilities_ = 0;
  SyncIconOverlay::type iconOverlay_ = SyncIconOverlay::Synced;
  std::vector<std::int32_t> fpeContextMenuItems_;
  bool isShared_ = false;
  bool isSharedByCurrentUser_ = false;
  std::optional<std::vector<std::string>> ownerNameComponents_;
  bool isSymlink_ = false;
};

}  // namespace kiv::extension
