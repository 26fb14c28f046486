/*
 * Fills records from nodes in layers: MacFleFactory's node builder writes the base fields, then a
 * file adds size, lock state, ignorability and item type, and a folder its type, size and time.
 * File sizes are read from cache_, the current one for the new side of an event and the last
 * consistent one for the old side. For a listing, one FleSiblings is built from the folder and
 * handed down with each child it covers, while other children are built by walking the tree.
 * Making an event and numbering it are separate steps, so an event can exist without an id.
 */
#include "tarnel/fpe/filelevelevent/baseflefactory.h"

#include <utility>

#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flenodeidentity.h"
#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filelevelevent/macflefactory.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/model/syncablenames.h"

namespace kiv {

// The initialiser of joinsPlainly_ reads parentPath_, so the class must go on declaring
// parentPath_ first: members are initialised in the order of declaration.
FleSiblings::FleSiblings(const MacFSFolder& parent)
    : parent_(&parent),
      parentPath_(parent.getLocalPath().string()),
      joinsPlainly_(parentPath_ != "//"),
      parentId_(parent.getInodeId().toIpc()) {
  // A folder without a parent is the root, whose children have an empty ancestor list. Otherwise
  // the folder comes first and its own ancestors follow: for folder 9 inside folder 5 inside the
  // root, the children get 9, 5.
  if (parent.getParent()) {
    childAncestorIds_.push_back(parentId_);
    const std::vector<std::int64_t> above = BaseFleFactory::buildAncestorIds(parent);
    childAncestorIds_.insert(childAncestorIds_.end(), above.begin(), above.end());
  }
  // "/" and names, none empty: a child's path is that of a plain child, and only the root's
  // children can be the top-level .TemporaryItems folder.
  const bool plain = parentPath_.size() > 1 && parentPath_.front() == '/' && parentPath_.back() != '/' &&
                     parentPath_.find("//") == std::string::npos;
  // "/docs" passes the test above and gets one answer for its children. "/", "" and "docs" do not,
  // so the optional stays empty and each child's path is judged by itself.
  if (plain) {
    const boost::filesystem::path path(parentPath_);
    childrenInFilteredFolder_ = isInFilteredFolder(path) || isTemporaryFolder(path.filename());
  }
}

// The parent is compared by address, so a node that hangs under another folder is not covered. A
// name with a slash is refused because the path's last name would differ from it: "a/b" would end
// the path in "b", while the sibling route tests the node's own name.
bool FleSiblings::covers(const MacFSNode& node) const {
  const std::string_view name = node.getNameView();
  return joinsPlainly_ && !name.empty() && name.find('/') == std::string_view::npos && !node.isDeleted() &&
         node.getParent().get() == parent_;
}

void FleSiblings::makeChildPath(std::string& path, const std::string& name) const {
  // As "/=": a separator goes between unless the folder's path is empty or ends in one.
  const bool separator = !parentPath_.empty() && parentPath_.back() != '/';
  // Reserves the whole length at once: "/x" and "a" need 2 + 1 + 1 = 4 characters. `path` is
  // overwritten before `name` is read, so the two must not be the same string.
  path.reserve(parentPath_.size() + (separator ? 1 : 0) + name.size());
  path.assign(parentPath_);
  if (separator) {
    path.push_back('/');
  }
  path.append(name);
}

bool FleSiblings::isChildInFilteredFolder(const std::string& childPath) const {
  // Tests whether an answer is stored, not what it is: a stored false is returned as well.
  if (childrenInFilteredFolder_) {
    return *childrenInFilteredFolder_;
  }
  return isInFilteredFolder(boost::filesystem::path(childPath));
}

BaseFleFactory::BaseFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer)
    : counterMaintainer_(std::move(counterMaintainer)), cache_(cache) {}

// Also serves as the absent side of an event, when a node appears to or vanishes from the sync
// application.
NodeMetadata BaseFleFactory::getEmptyNodeMetadata() {
  NodeMetadata metadata;
  metadata.type = ItemType::FILE;
  return metadata;
}

// The type stays FILE even for a folder, because the identity fields do not include it.
NodeMetadata BaseFleFactory::getNodeMetadataFromFsNode(const MacFSNode& node) {
  NodeMetadata metadata = getEmptyNodeMetadata();
  fillFleNodeIdentity(metadata, node);
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadataFromFsFolder(const MacFSFolder& folder) {
  NodeMetadata metadata;
  buildNodeMetadataFromFsFolder(metadata, folder, nullptr);
  return metadata;
}

NodeMetadata BaseFleFactory::getNodeMetadataFromFsFile(const MacFSFile& file, unsigned long long size) {
  NodeMetadata metadata;
  buildNodeMetadataFromFsFile(metadata, file, size, nullptr, false);
  return metadata;
}

void BaseFleFactory::buildNodeMetadataFromFsFolder(NodeMetadata& metadata, const MacFSFolder& folder,
                                                   const FleSiblings* siblings) {
  MacFleFactory::buildNodeMetadataFromFsNode(metadata, folder, siblings);
  // Set after the shared builder has run, so FOLDER stands whatever type that left.
  metadata.type = ItemType::FOLDER;
  metadata.size = static_cast<std::int64_t>(folder.getSize());
  metadata.modifiedAtTimestamp = fleSeconds(folder.getModifiedAtTimestamp());
}

void BaseFleFactory::buildNodeMetadataFromFsFile(NodeMetadata& metadata, const MacFSFile& file,
                                                 unsigned long long size, const FleSiblings* siblings,
                                                 bool nameKnownSyncable) {
  // Has to come first: the ignorability test below reads the vpath it writes.
  MacFleFactory::buildNodeMetadataFromFsNode(metadata, file, siblings);
  metadata.size = static_cast<std::int64_t>(size);
  metadata.modifiedAtTimestamp = fleSeconds(file.getModifiedAtTimestampAtFlush());
  metadata.isLocked = !file.getMutability();
  // The sender's rule, on the record's path: reading the node's path again would walk the
  // ancestors twice. For a child its siblings cover, the path's last name is the file's own name,
  // which isNodeSyncable (with the same arguments) already judged if it accepted the file, and
  // the filtered folders are mostly the siblings' to judge.
  const PlatformSpecificData data{file.getXattrs(), file.getIsSymlinkNode()};
  bool ignorable = false;
  if (siblings == nullptr) {
    ignorable = BaseFleSender::isFleIgnorable(boost::filesystem::path(metadata.vpath), true, data);
  } else {
    // An accepted name skips the name test alone. The folder question is still asked, since a file
    // with an ordinary name can lie in a filtered folder.
    ignorable = (!nameKnownSyncable && isIgnorable(file.getName(), true, data)) ||
                siblings->isChildInFilteredFolder(metadata.vpath);
  }
  // The field is written for an ignorable file and otherwise keeps what the record held, which is
  // why `metadata` must arrive with its defaults.
  if (ignorable) {
    metadata.__set_sendsFLE(false);
  }
  FpeFleFactory::setFileItemType(file, metadata);
}

NodeMetadata BaseFleFactory::getNodeMetadata(const MacFSNode& node, unsigned long long size) {
  if (node.isFile()) {
    return getNodeMetadataFromFsFile(static_cast<const MacFSFile&>(node), size);
  }
  // Whatever is not a file is cast to a folder without a further check, so a node has to be one of
  // the two.
  return MacFleFactory::getNodeMetadataFromFsFolder(static_cast<const MacFSFolder&>(node));
}

NodeMetadata BaseFleFactory::getCurrentNodeMetadata(const MacFSNode& node) const {
  if (node.isFile()) {
    return getNodeMetadata(node, cache_.getSize(static_cast<const MacFSFile&>(node)));
  }
  return getNodeMetadata(node, static_cast<const MacFSFolder&>(node).getSize());
}

NodeMetadata BaseFleFactory::getNodeMetadataAtLastConsistentState(const MacFSNode& node) const {
  NodeMetadata metadata;
  buildNodeMetadataAtLastConsistentState(metadata, node);
  return metadata;
}

void BaseFleFactory::buildNodeMetadataAtLastConsistentState(NodeMetadata& metadata,
                                                            const MacFSNode& node) const {
  buildNodeMetadataAtLastConsistentState(metadata, node, nullptr, false);
}

bool BaseFleFactory::appendSyncableChildNodeMetadata(std::vector<NodeMetadata>& records,
                                                     const MacFSNode& child,
                                                     const FleSiblings& siblings) const {
  // Tested before a record is added, so a rejected child leaves `records` as it was.
  if (!isNodeSyncable(child)) {
    return false;
  }
  appendAcceptedChildNodeMetadata(records, child, siblings);
  return true;
}

void BaseFleFactory::appendAcceptedChildNodeMetadata(std::vector<NodeMetadata>& records,
                                                     const MacFSNode& child,
                                                     const FleSiblings& siblings) const {
  // Built in place, without a copy. Growing the vector can move its elements, so references to
  // earlier records do not survive this call.
  buildAcceptedChildNodeMetadata(records.emplace_back(), child, siblings);
}

void BaseFleFactory::buildAcceptedChildNodeMetadata(NodeMetadata& metadata, const MacFSNode& child,
                                                    const FleSiblings& siblings) const {
  // Without siblings the `true` has no effect: the file builder then judges the full path, name
  // included.
  buildNodeMetadataAtLastConsistentState(metadata, child, siblings.covers(child) ? &siblings : nullptr, true);
}

void BaseFleFactory::buildNodeMetadataAtLastConsistentState(NodeMetadata& metadata, const MacFSNode& node,
                                                            const FleSiblings* siblings,
                                                            bool nameKnownSyncable) const {
  if (node.isFile()) {
    const auto& file = static_cast<const MacFSFile&>(node);
    buildNodeMetadataFromFsFile(metadata, file, cache_.getSizeAtLastConsistentState(file), siblings,
                                nameKnownSyncable);
  } else {
    MacFleFactory::buildNodeMetadataFromFsFolder(metadata, static_cast<const MacFSFolder&>(node), siblings);
  }
}

// Looks one step ahead, because the root is recognised by having no parent. For a node in folder 9
// inside folder 5 inside the root, the walk adds 9, then 5, then stops at the root. A node
// directly in the root, and the root itself, give an empty list.
std::vector<std::int64_t> BaseFleFactory::buildAncestorIds(const MacFSNode& node) {
  std::vector<std::int64_t> ancestors;
  FSFolderConstPtr ancestor = node.getParent();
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
  // A null `id` leaves the event unnumbered until assignStreamPosition gives it one.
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

// Each call uses up an id and replaces one already set, so call it once per event, in the order
// the events are to have.
void BaseFleFactory::assignStreamPosition(FileLevelEvent& event) {
  event.__set_eventId(static_cast<std::int64_t>(counterMaintainer_->takeNextFileLevelEventId()));
}

}  // namespace kiv
