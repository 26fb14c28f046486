/*
 * Gives nodes their owner and starting marks, derives the item type and the package answers, and
 * edits permissions, flags and counters. Rare attributes are reached through the base: a getter
 * answers with an empty value when the node has no block of them, and a setter asks for a block
 * only when there is a value to keep or an old one to replace. Plain counter increments go through
 * the ByStep forms, so each change logs one record before the counter moves.
 */
#include "tarnel/model/filetree/fsnode/macfsnode.h"

#include <unistd.h>

#include "shared/logging/log.h"

namespace kiv {

namespace {

// The engine never changes its identity, so one system call each serves every node made.
std::uint32_t processUid() {
  static const std::uint32_t uid = ::getuid();
  return uid;
}

std::uint32_t processGid() {
  static const std::uint32_t gid = ::getgid();
  return gid;
}

}  // namespace

MacFSNode::MacFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId, bool isFile)
    : BaseFSNode(parent, std::move(name), inodeId,
                 FSPermissions(isFile ? FSPermissions::kNewFileBits : FSPermissions::kNewFolderBits)),
      uid_(processUid()),
      gid_(processGid()),
      isExtensionHidden_(isFile) {}

// isExtensionHidden_ stays at its default true here, without the distinction between file and
// folder that the other constructor makes.
MacFSNode::MacFSNode() = default;

const XattrMap& MacFSNode::getXattrs() const {
  // The getter returns a reference, so a node without rare attributes needs an empty map that
  // outlives the call; all such nodes share this one.
  static const XattrMap none;
  const NodeRareAttributes* rare = rareAttributes();
  return rare ? rare->xattrs : none;
}

void MacFSNode::setXattrs(const XattrMap& xattrs) {
  // An empty map must still go through when a block exists, or the old attributes would remain.
  // Without a block there is nothing to clear and no reason to allocate.
  if (rareAttributes() != nullptr || !xattrs.empty()) {
    changeRareAttributes([&](NodeRareAttributes& rare) { rare.xattrs = xattrs; });
  }
}

InodeId MacFSNode::getLegacyPackageRoot() const {
  const NodeRareAttributes* rare = rareAttributes();
  return rare ? rare->legacyPackageRoot : InodeId();
}

void MacFSNode::setLegacyPackageRoot(InodeId root) {
  if (rareAttributes() != nullptr || root != InodeId()) {
    changeRareAttributes([&](NodeRareAttributes& rare) { rare.legacyPackageRoot = root; });
  }
}

MacFSNode::~MacFSNode() = default;

ItemType::type MacFSNode::getItemType() const {
  // The package mark is tested first, so a marked file inside a legacy package is MAC_PACKAGE. For
  // the rest, a nonzero package root makes exactly one of the next two answers true: it equals the
  // node's inode for the root and differs for a sub-item.
  if (isFile() && isPackageNode_) {
    return ItemType::MAC_PACKAGE;
  }
  if (getIsLegacyPackageRoot() || getIsLegacyPackageSubItem()) {
    return ItemType::LEGACY_FUSE_PACKAGE;
  }
  return BaseFSNode::getItemType();
}

// Inode 0 never names a package root, so a node without a package root is neither.
bool MacFSNode::getIsLegacyPackageRoot() const {
  const InodeId root = getLegacyPackageRoot();
  return root != InodeId() && root == getInodeId();
}

bool MacFSNode::getIsLegacyPackageSubItem() const {
  const InodeId root = getLegacyPackageRoot();
  return root != InodeId() && root != getInodeId();
}

void MacFSNode::setMutability(bool isMutable) {
  FSPermissions permissions = getPermissions();
  // This changes a local copy; the node sees it only through setPermissions below.
  permissions.set(FSPermissions::kMutable, isMutable);
  setPermissions(permissions);
}

bool MacFSNode::getMutability() const {
  return getPermissions().has(FSPermissions::kMutable);
}

void MacFSNode::setFSHidden(bool hidden) {
  flags_ = hidden ? (flags_ | kHiddenFlag) : (flags_ & ~kHiddenFlag);
}

bool MacFSNode::getFSHidden() const {
  return (flags_ & kHiddenFlag) != 0;
}

bool MacFSNode::getReadability() const {
  return getPermissions().has(FSPermissions::kReadable);
}

void MacFSNode::setReadability(bool readable) {
  FSPermissions permissions = getPermissions();
  permissions.set(FSPermissions::kReadable, readable);
  setPermissions(permissions);
}

bool MacFSNode::getExecutability() const {
  return getPermissions().has(FSPermissions::kExecutable);
}

void MacFSNode::setExecutability(bool executable) {
  FSPermissions permissions = getPermissions();
  permissions.set(FSPermissions::kExecutable, executable);
  setPermissions(permissions);
}

bool MacFSNode::getIsPackageNode() const {
  return isFile() && isPackageNode_;
}

bool MacFSNode::getIsSymlinkNode() const {
  return isFile() && isSymlinkNode_;
}

void MacFSNode::logIncrement(const char* counter) const {
  KIV_LOG_DEBUG << "Incrementing " << counter << " for inodeID: " << getInodeId() << "; Name: " << getName();
}

void MacFSNode::incrementSyncAnchor() {
  incrementSyncAnchorByStep(1);
}

void MacFSNode::incrementContentVersion() {
  incrementContentVersionByStep(1);
}

void MacFSNode::incrementMetadataVersion() {
  incrementMetadataVersionByStep(1);
}

void MacFSNode::incrementSyncAnchorByStep(std::uint64_t step) {
  logIncrement("syncAnchor");
  syncAnchor_ += step;
}

void MacFSNode::incrementContentVersionByStep(std::uint64_t step) {
  logIncrement("contentVersion");
  contentVersion_ += step;
}

void MacFSNode::incrementMetadataVersionByStep(std::uint64_t step) {
  logIncrement("metadataVersion");
  metadataVersion_ += step;
}

}  // namespace kiv
