/*
 * Turns tree nodes into metadata records and pairs two records into an event. A record is built in
 * layers: the identity fields, then the package root and sync anchor that MacFleFactory adds, then
 * size, modification time and type by the kind of node. The static file builders take the size as
 * an argument; the two const methods fetch it from the cache, the current one for the new side of
 * an event and the last consistent one for the old side. The event id comes separately, from the
 * shared counters.
 */
#include "tarnel/filesystem/filelevelevent/baseflefactory.h"

#include <utility>

#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/filesystem/filelevelevent/flenodeidentity.h"
#include "tarnel/filesystem/filelevelevent/flesender/baseflesender.h"
#include "tarnel/filesystem/filelevelevent/fpeflefactory.h"
#include "tarnel/filesystem/filelevelevent/macflefactory.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"
#include "tarnel/filesystem/filetree/maccountermaintainer.h"
#include "tarnel/filesystem/syncablenames.h"

namespace kiv {

BaseFleFactory::BaseFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer)
    : counterMaintainer_(std::move(counterMaintainer)), cache_(cache) {}

NodeMetadata BaseFleFactory::getEmptyNodeMetadata() {
  NodeMetadata metadata;
  // FILE is only the starting value; the folder builders overwrite it.
  metadata.type = ItemType::FILE;
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadataFromFsNode(const MacFSNode& node) {
  NodeMetadata metadata = getEmptyNodeMetadata();
  fillFleNodeIdentity(metadata, node);
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadataFromFsFolder(const MacFSFolder& folder) {
  // The call goes to the derived factory's builder, which starts from the base one, so a folder
  // record has its package root and sync anchor even when it is built here.
  NodeMetadata metadata = MacFleFactory::getNodeMetadataFromFsNode(folder);
  metadata.type = ItemType::FOLDER;
  metadata.size = static_cast<std::int64_t>(folder.getSize());
  metadata.modifiedAtTimestamp = fleSeconds(folder.getModifiedAtTimestamp());
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadataFromFsFile(const MacFSFile& file, unsigned long long size) {
  NodeMetadata metadata = MacFleFactory::getNodeMetadataFromFsNode(file);
  metadata.size = static_cast<std::int64_t>(size);
  metadata.modifiedAtTimestamp = fleSeconds(file.getModifiedAtTimestampAtFlush());
  metadata.isLocked = !file.getMutability();
  // The record's path is the node's local path; reading it again would walk the ancestors twice.
  if (BaseFleSender::isFleIgnorable(boost::filesystem::path(metadata.vpath), true,
                                    PlatformSpecificData{file.getXattrs(), file.getIsSymlinkNode()})) {
    // Set only for ignorable files; for the others the field stays as the empty record has it.
    metadata.__set_sendsFLE(false);
  }
  FpeFleFactory::setFileItemType(file, metadata);
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadata(const MacFSNode& node, unsigned long long size) {
  if (node.isFile()) {
    return getNodeMetadataFromFsFile(static_cast<const MacFSFile&>(node), size);
  }
  // The derived builder is needed here: the base one would give a legacy package root the plain
  // type FOLDER.
  return MacFleFactory::getNodeMetadataFromFsFolder(static_cast<const MacFSFolder&>(node));
}

NodeMetadata BaseFleFactory::getCurrentNodeMetadata(const MacFSNode& node) const {
  if (node.isFile()) {
    return getNodeMetadata(node, cache_.getSize(static_cast<const MacFSFile&>(node)));
  }
  return getNodeMetadata(node, static_cast<const MacFSFolder&>(node).getSize());
}

NodeMetadata BaseFleFactory::getNodeMetadataAtLastConsistentState(const MacFSNode& node) const {
  if (node.isFile()) {
    const auto& file = static_cast<const MacFSFile&>(node);
    return getNodeMetadataFromFsFile(file, cache_.getSizeAtLastConsistentState(file));
  }
  return MacFleFactory::getNodeMetadataFromFsFolder(static_cast<const MacFSFolder&>(node));
}

std::vector<std::int64_t> BaseFleFactory::buildAncestorIds(const MacFSNode& node) {
  std::vector<std::int64_t> ancestors;
  FSFolderConstPtr ancestor = node.getParent();
  // Looks one level above each folder before adding it, so the folder without a parent ends the
  // walk unrecorded. A file at root/a/b gives b, then a; the root itself and its direct children
  // give an empty list.
  while (ancestor) {
    FSFolderConstPtr above = ancestor->getParent();
    if (!above) {
      break;  // the root is left out
    }
    ancestors.push_back(ancestor->getInodeId().toIpc());
    ancestor = std::move(above);
  }
  return ancestors;
}

FileLevelEvent BaseFleFactory::manufactureFle(const std::shared_ptr<unsigned long long>& id,
                                              const NodeMetadata& oldMetadata,
                                              const NodeMetadata& newMetadata) {
  FileLevelEvent event;
  // With a null pointer the event carries no id until assignStreamPosition gives it one.
  if (id) {
    event.__set_eventId(static_cast<std::int64_t>(*id));
  }
  event.__set_oldNode(oldMetadata);
  event.__set_newNode(newMetadata);
  return event;
}

FileLevelEvent BaseFleFactory::manufactureFle(const NodeMetadata& oldMetadata,
                                              const NodeMetadata& newMetadata) {
  return manufactureFle(nullptr, oldMetadata, newMetadata);
}

void BaseFleFactory::assignStreamPosition(FileLevelEvent& event) {
  // Calling this twice on one event uses up two ids and keeps the second.
  event.__set_eventId(static_cast<std::int64_t>(counterMaintainer_->takeNextFileLevelEventId()));
}

}  // namespace kiv
