// The node layer every file and folder of the drive shares: owner, BSD flags, extended
// attributes, package marks, the extension's version counters and its per-item marks.
#pragma once

#include <boost/serialization/version.hpp>
#include <cstdint>

#include "fpenodemetadata_enums.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"

namespace kiv {

class MacFSNode : public BaseFSNode {
 public:
  // The BSD flag that hides an item in Finder.
  static constexpr std::uint32_t kHiddenFlag = 0x8000;

  // Files start with permissions 0600 and hidden from the extension, folders with 0700.
  MacFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId, bool isFile);
  ~MacFSNode() override;

  // MAC_PACKAGE for a file marked as package; LEGACY_FUSE_PACKAGE inside a legacy package.
  ItemType::type getItemType() const override;
  bool getIsLegacyPackageRoot() const override;
  bool getIsLegacyPackageSubItem() const override;
  void setMutability(bool isMutable) override;
  bool getMutability() const override;
  void setFSHidden(bool hidden) override;
  bool getFSHidden() const override;

  std::uint32_t getUid() const { return uid_; }
  void setUid(std::uint32_t uid) { uid_ = uid; }
  std::uint32_t getGid() const { return gid_; }
  void setGid(std::uint32_t gid) { gid_ = gid; }
  std::uint32_t getFlags() const { return flags_; }
  void setFlags(std::uint32_t flags) { flags_ = flags; }
  const XattrMap& getXattrs() const;
  void setXattrs(const XattrMap& xattrs);

  bool getReadability() const;
  void setReadability(bool readable);
  bool getExecutability() const;
  void setExecutability(bool executable);

  // The root inode of the legacy package the node belongs to; InodeId(0) for none.
  InodeId getLegacyPackageRoot() const;
  void setLegacyPackageRoot(InodeId root);

  // The getters answer true only for files; the setters store the mark on any node.
  bool getIsPackageNode() const;
  void setIsPackageNode(bool isPackage) { isPackageNode_ = isPackage; }
  bool getIsSymlinkNode() const;
  void setIsSymlinkNode(bool isSymlink) { isSymlinkNode_ = isSymlink; }

  std::uint64_t getSyncAnchor() const { return syncAnchor_; }
  void setSyncAnchor(std::uint64_t value) { syncAnchor_ = value; }
  std::uint64_t getContentVersion() const { return contentVersion_; }
  void setContentVersion(std::uint64_t value) { contentVersion_ = value; }
  std::uint64_t getMetadataVersion() const { return metadataVersion_; }
  void setMetadataVersion(std::uint64_t value) { metadataVersion_ = value; }
  // The counters wrap around; each increment writes a debug record first.
  void incrementSyncAnchor();
  void incrementContentVersion();
  void incrementMetadataVersion();
  void incrementSyncAnchorByStep(std::uint64_t step);
  void incrementContentVersionByStep(std::uint64_t step);
  void incrementMetadataVersionByStep(std::uint64_t step);

  bool getIsLastRenameOrMoveRemote() const { return isLastRenameOrMoveRemote_; }
  void setIsLastRenameOrMoveRemote(bool value) { isLastRenameOrMoveRemote_ = value; }
  bool getIsExtensionHidden() const { return isExtensionHidden_; }
  void setIsExtensionHidden(bool value) { isExtensionHidden_ = value; }
  UploadingErrorReason::type getUploadingErrorReason() const { return uploadingErrorReason_; }
  void setUploadingErrorReason(UploadingErrorReason::type reason) { uploadingErrorReason_ = reason; }

 protected:
  // Only for receiving an archive; the archive supplies uid and gid.
  MacFSNode();

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);

  void logIncrement(const char* counter) const;

  // Extended attributes and the legacy package root are among the base's rare attributes.
  std::uint32_t uid_ = 0;
  std::uint32_t gid_ = 0;
  std::uint32_t flags_ = 0;
  bool isPackageNode_ = false;
  bool isExtensionHidden_ = true;
  bool isLastRenameOrMoveRemote_ = true;
  bool isSymlinkNode_ = false;
  std::uint64_t syncAnchor_ = 0;
  std::uint64_t metadataVersion_ = 0;
  std::uint64_t contentVersion_ = 0;
  // Last, so that the subclasses' one-byte members fill the four bytes behind it.
  UploadingErrorReason::type uploadingErrorReason_ = UploadingErrorReason::NONE;
};

}  // namespace kiv

// Version 1 added the BSD flags word to the archive form.
BOOST_CLASS_VERSION(kiv::MacFSNode, 1)
