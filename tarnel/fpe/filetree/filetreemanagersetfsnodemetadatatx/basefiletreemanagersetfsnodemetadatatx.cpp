/*
 * Changes a node's attributes at once and puts the old ones back on destruction unless commit came
 * first. The instance setters go through saveOldValues, which claims the node and copies its
 * times, lock state and hidden flag before anything is touched. The destructor hands that copy to
 * updateFSNode, the same routine that applies a file's new values. The NoTx setters are static and
 * leave nothing to undo.
 */
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/basefiletreemanagersetfsnodemetadatatx.h"

#include "tarnel/fpe/filetree/manager/filetreemanagertxexception.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

FSTimePoint timeOf(std::int64_t seconds) {
  return FSTimePoint(std::chrono::seconds(seconds));
}

}  // namespace

// Every step of the undo is a plain assignment: nothing here can throw.
BaseFileTreeManagerSetFSNodeMetadataTx::~BaseFileTreeManagerSetFSNodeMetadataTx() {
  // Null when no setter has run or when commit has dropped the node; either way there is nothing
  // to put back.
  if (!node_) {
    return;
  }
  // For a folder oldFlushedAt_ is just its default, which updateFSNode ignores. The saved isHidden
  // arrives as a filled optional, so an old value of false is restored too.
  updateFSNode(*node_, timeOf(oldValues_.createdAtTimestamp), timeOf(oldValues_.modifiedAtTimestamp),
               oldAccessedAt_, oldFlushedAt_, !oldValues_.isLocked, oldValues_.isHidden);
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setFileMetadata(const std::shared_ptr<MacFSFile>& file,
                                                             const NodeMetadata& metadata) {
  saveOldValues(file);
  setFileMetadataNoTx(file, metadata);
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setMutability(const std::shared_ptr<MacFSFile>& file,
                                                           bool isMutable) {
  saveOldValues(file);
  file->setMutability(isMutable);
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setFSHidden(const FSNodePtr& node, bool hidden) {
  saveOldValues(node);
  node->setFSHidden(hidden);
}

void BaseFileTreeManagerSetFSNodeMetadataTx::commit() noexcept {
  // Dropping the node is what disarms the destructor. It also frees this object to take another
  // node afterwards.
  node_.reset();
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(const std::shared_ptr<MacFSFile>& file,
                                                                 const NodeMetadata& metadata) {
  // A record with created 100, modified 250 and isLocked true gives creation time 100, the other
  // three times 250 and mutability false.
  const FSTimePoint modified = timeOf(metadata.modifiedAtTimestamp);
  // Stays empty when the record carries no flag, so that updateFSNode leaves the node's own flag
  // alone instead of applying an unset field.
  std::optional<bool> hidden;
  if (metadata.__isset.isHidden) {
    hidden = metadata.isHidden;
  }
  updateFSNode(*file, timeOf(metadata.createdAtTimestamp), modified, modified, modified, !metadata.isLocked,
               hidden);
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setFolderMetadataNoTx(const std::shared_ptr<MacFSFolder>& folder,
                                                                   const NodeMetadata& metadata) {
  folder->setCreatedAtTimestamp(timeOf(metadata.createdAtTimestamp));
  folder->setModifiedAtTimestamp(timeOf(metadata.modifiedAtTimestamp));
  folder->setAccessedAtTimestamp(timeOf(metadata.modifiedAtTimestamp));
  if (metadata.__isset.isHidden) {
    folder->setFSHidden(metadata.isHidden);
  }
}

void BaseFileTreeManagerSetFSNodeMetadataTx::updateFSNode(MacFSNode& node, FSTimePoint created,
                                                          FSTimePoint modified, FSTimePoint accessed,
                                                          FSTimePoint flush, bool isMutable,
                                                          std::optional<bool> hidden) {
  node.setCreatedAtTimestamp(created);
  node.setModifiedAtTimestamp(modified);
  node.setAccessedAtTimestamp(accessed);
  if (auto* file = dynamic_cast<MacFSFile*>(&node)) {
    file->setModifiedAtTimestampAtFlush(flush);
  }
  node.setMutability(isMutable);
  if (hidden) {
    node.setFSHidden(*hidden);
  }
}

void BaseFileTreeManagerSetFSNodeMetadataTx::saveOldValues(const FSNodePtr& node) {
  // A further change of the same node keeps the values from before the first one.
  if (node_ == node) {
    return;
  }
  // Claiming comes before copying: if another node is already held this throws, and the values
  // saved for that first node are still intact for its undo.
  setMetaDataNode(node);
  oldValues_.createdAtTimestamp = node->getCreatedAtTimestamp().time_since_epoch().count();
  oldValues_.modifiedAtTimestamp = node->getModifiedAtTimestamp().time_since_epoch().count();
  oldValues_.isLocked = !node->getMutability();
  oldValues_.__set_isHidden(node->getFSHidden());
  oldAccessedAt_ = node->getAccessedAtTimestamp();
  if (const auto* file = dynamic_cast<const MacFSFile*>(node.get())) {
    oldFlushedAt_ = file->getModifiedAtTimestampAtFlush();
  }
}

void BaseFileTreeManagerSetFSNodeMetadataTx::setMetaDataNode(FSNodePtr node) {
  // saveOldValues has already returned for the node being held, so a non-null node that gets here
  // while one is held is a different one.
  if (node && node_) {
    KIV_THROW(FileTreeManagerTxAlreadySetException());
  }
  node_ = std::move(node);
}

}  // namespace kiv
