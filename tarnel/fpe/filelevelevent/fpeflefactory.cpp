/*
 * Turns tree nodes into the records handed to the extension, and turns such a record back into
 * NodeMetadata. The file and folder builders extend a common node part with size, time and type.
 * getTarnelToFpeNodeMetadataAtLastConsistentState then wraps that part with versions, flags and
 * either a content policy or an eviction permission. For files both of these rest on
 * isKeptOffline, so the two branches share one idea of being kept offline. The state that the
 * factory itself changes is one atomic inode id, swapped by setProtectedKnownFolderParent and read
 * while a folder record is built.
 */
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"

#include <utility>

#include "fpenodemetadata_types.h"
#include "nodemetadata_types.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/filelevelevent/flenodeidentity.h"
#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel_constants.h"

namespace kiv {

FpeFleFactory::FpeFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                             IsMarkedForOffline& isMarkedForOffline,
                             FpeShieldDisabledDownloadsTracker& shieldTracker)
    : MacFleFactory(cache, std::move(counterMaintainer)),
      isMarkedForOffline_(isMarkedForOffline),
      shieldTracker_(shieldTracker) {}

TarnelNodeMetadata FpeFleFactory::getTarnelNodeMetadataFromFsNode(const MacFSNode& node) {
  TarnelNodeMetadata metadata;
  fillFleNodeIdentity(metadata, node);
  metadata.__set_packageRoot(node.getLegacyPackageRoot().toIpc());
  metadata.__set_syncAnchor(static_cast<std::int64_t>(node.getSyncAnchor()));
  metadata.__set_isSymlink(node.getIsSymlinkNode());
  return metadata;
}

// The caller supplies the size, because the size the sync application last saw can differ from the
// current one. The type here never becomes LEGACY_FUSE_PACKAGE, which is for folders.
TarnelNodeMetadata FpeFleFactory::getTarnelNodeMetadataFromFsFile(const MacFSFile& file,
                                                                  unsigned long long size) {
  TarnelNodeMetadata metadata = getTarnelNodeMetadataFromFsNode(file);
  metadata.size = static_cast<std::int64_t>(size);
  metadata.modifiedAtTimestamp = fleSeconds(file.getModifiedAtTimestampAtFlush());
  metadata.isLocked = !file.getMutability();
  metadata.type = file.getIsPackageNode() ? ItemType::MAC_PACKAGE : ItemType::FILE;
  return metadata;
}

TarnelNodeMetadata FpeFleFactory::getTarnelNodeMetadataFromFsFolder(const MacFSFolder& folder) {
  TarnelNodeMetadata metadata = getTarnelNodeMetadataFromFsNode(folder);
  metadata.size = static_cast<std::int64_t>(folder.getSize());
  metadata.modifiedAtTimestamp = fleSeconds(folder.getModifiedAtTimestamp());
  metadata.type = folder.getIsLegacyPackageRoot() ? ItemType::LEGACY_FUSE_PACKAGE : ItemType::FOLDER;
  return metadata;
}

void FpeFleFactory::setFileItemType(const MacFSNode& node, NodeMetadata& metadata) {
  metadata.type = node.getIsPackageNode() ? ItemType::MAC_PACKAGE : ItemType::FILE;
}

// The mark alone is not enough: a disabled download or an online document's name cancels it. A
// marked "sheet.gsheet" therefore counts as not kept offline.
bool FpeFleFactory::isKeptOffline(const MacFSFile& file) const {
  return isMarkedForOffline_(file) && !shieldTracker_.isDownloadDisabledFor(file.getInodeId()) &&
         !isOnlineFile(file.getName());
}

TarnelToFpeNodeMetadata FpeFleFactory::getTarnelToFpeNodeMetadataAtLastConsistentState(
    const MacFSNode& node, const std::optional<std::string>& systemId) const {
  TarnelToFpeNodeMetadata metadata;
  // Decides which field the record carries: contentPolicyMFO where policies are supported,
  // otherwise allowEvicting. The other one stays unset.
  const bool contentPolicies = util::hasContentPolicySupport();
  ContentPolicy::type policy = ContentPolicy::Inherited;
  TarnelNodeMetadata nodePart;
  if (node.isFile()) {
    const auto& file = static_cast<const MacFSFile&>(node);
    nodePart = getTarnelNodeMetadataFromFsFile(file, getCache().getSizeAtLastConsistentState(file));
    metadata.flags = static_cast<std::int32_t>(file.getFlags());
    if (contentPolicies) {
      // A marked file with nothing downloaded yet stays Inherited; the eager policy starts once
      // the contents are complete or the item is materialized.
      if (isKeptOffline(file) &&
          (getCache().isCompletelyDownloaded(file) || getCache().isMaterializedItem(file.getInodeId()))) {
        policy = ContentPolicy::DownloadEagerlyAndKeepDownloaded;
      }
    } else {
      metadata.__set_allowEvicting(isAllowEvicting(file));
    }
  } else {
    const auto& folder = static_cast<const MacFSFolder&>(node);
    nodePart = getTarnelNodeMetadataFromFsFolder(folder);
    if (contentPolicies) {
      if (folder.getInodeId() == InodeId(g_tarnel_constants.ROOT_FOLDER_INODE_ID)) {
        policy = ContentPolicy::DownloadLazily;
      }
    } else {
      // For a folder the mark decides alone; the shield tracker and dirty data are consulted for
      // files only.
      metadata.__set_allowEvicting(!isMarkedForOffline_(folder));
    }
    // Loaded once, so the test for zero and the comparison see the same value even if another
    // thread swaps the id in between.
    const std::uint64_t protectedParent = protectedKnownFolderParent_.load();
    if (protectedParent != 0 && folder.getInodeId() == InodeId(protectedParent)) {
      metadata.flags = kNoUnlinkFlag;
    }
  }
  if (contentPolicies) {
    metadata.__set_contentPolicyMFO(policy);
  }
  metadata.tarnelNodeMetadata = std::move(nodePart);
  metadata.contentVersion = static_cast<std::int64_t>(node.getContentVersion());
  metadata.metadataVersion = static_cast<std::int64_t>(node.getMetadataVersion());
  if (systemId) {
    metadata.__set_systemId(*systemId);
  }
  metadata.fileSystemFlags.isUserReadable = node.getReadability();
  metadata.fileSystemFlags.isUserWritable = node.getMutability();
  metadata.fileSystemFlags.isUserExecutable = node.getExecutability();
  metadata.fileSystemFlags.isFileSystemHidden = node.getFSHidden();
  metadata.fileSystemFlags.isExtensionHidden = node.getIsExtensionHidden();
  metadata.uploadingErrorReason = node.getUploadingErrorReason();
  return metadata;
}

NodeMetadata FpeFleFactory::convertTarnelToFpeNodeMetadataToNodeMetadata(
    const TarnelToFpeNodeMetadata& metadata) const {
  const TarnelNodeMetadata& source = metadata.tarnelNodeMetadata;
  NodeMetadata result = getEmptyNodeMetadata();
  result.name = source.name;
  result.vpath = source.vpath;
  result.type = source.type;
  result.inodeId = source.inodeId;
  result.parentId = source.parentId;
  result.size = source.size;
  result.createdAtTimestamp = source.createdAtTimestamp;
  result.modifiedAtTimestamp = source.modifiedAtTimestamp;
  result.isLocked = source.isLocked;
  result.__set_packageRoot(source.packageRoot);
  result.__set_syncAnchor(source.syncAnchor);
  result.__set_isHidden(metadata.fileSystemFlags.isFileSystemHidden);
  // Copied only when set, because an unset list (the root) and an empty one (an item directly
  // under the root) mean different things.
  if (source.__isset.ancestorIds) {
    result.__set_ancestorIds(source.ancestorIds);
  }
  static const XattrMap noXattrs;
  const bool isSymlink = source.__isset.isSymlink && source.isSymlink;
  // Set for every converted record, true or false. Only ItemType::FILE is passed as a file, so a
  // MAC_PACKAGE is judged like a folder. The record brings no extended attributes, hence the empty
  // map.
  result.__set_sendsFLE(!BaseFleSender::isFleIgnorable(source.vpath, source.type == ItemType::FILE,
                                                       PlatformSpecificData{noXattrs, isSymlink}));
  return result;
}

bool FpeFleFactory::isAllowEvicting(const MacFSFile& file) const {
  if (isKeptOffline(file) || getCache().hasDirtyData(file)) {
    return false;
  }
  return !file.getIsSymlinkNode();
}

std::optional<InodeId> FpeFleFactory::setProtectedKnownFolderParent(std::optional<InodeId> parent) {
  // A single exchange stores the new id and fetches the old one, so concurrent callers cannot both
  // receive the same replaced value from one earlier call. Zero stands for none, so it cannot be
  // used as a real id here.
  const std::uint64_t previous = protectedKnownFolderParent_.exchange(parent ? parent->get() : 0);
  if (previous == 0) {
    return std::nullopt;
  }
  return InodeId(previous);
}

}  // namespace kiv
