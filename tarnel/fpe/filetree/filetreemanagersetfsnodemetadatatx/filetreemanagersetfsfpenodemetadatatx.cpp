#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/filetreemanagersetfsfpenodemetadatatx.h"

#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

FileTreeManagerSetFSFpeNodeMetadataTx::~FileTreeManagerSetFSFpeNodeMetadataTx() {
  if (!node_ || !oldModifiedAt_) {
    return;
  }
  node_->setModifiedAtTimestamp(*oldModifiedAt_);
  if (auto* file = dynamic_cast<MacFSFile*>(node_.get())) {
    file->setModifiedAtTimestampAtFlush(*oldModifiedAt_);
  }
}

void FileTreeManagerSetFSFpeNodeMetadataTx::setModifiedAtTimestamp(const FSNodePtr& node,
                                                                   const FpeNodeMetadata& metadata) {
  if (!metadata.__isset.modifiedAtTimestamp) {
    return;
  }
  setModifiedAtTimestamp(node, FSTimePoint(std::chrono::seconds(metadata.modifiedAtTimestamp)));
}

void FileTreeManagerSetFSFpeNodeMetadataTx::setModifiedAtTimestamp(const FSNodePtr& node, FSTimePoint time) {
  oldModifiedAt_ = node->getModifiedAtTimestamp();
  node_ = node;
  node->setModifiedAtTimestamp(time);
  // The file-level events report a file's modification time as of its last flush: the extension's
  // edit is one, as the undo's setting of both times back says.
  if (auto* file = dynamic_cast<MacFSFile*>(node.get())) {
    file->setModifiedAtTimestampAtFlush(time);
  }
}

void FileTreeManagerSetFSFpeNodeMetadataTx::commit() noexcept {
  oldModifiedAt_.reset();
  node_.reset();
}

}  // namespace kiv
