/*
 * Deletes a node through the manager and keeps the node and its former folder, which
 * undoDeleteNode both needs. A set deletedNode_ means there is something to undo; commit clears
 * it, and otherwise the destructor restores the node.
 */
#include "tarnel/fpe/filetree/manager/filetreemanagerdeletetx.h"

#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagertxexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

FileTreeManagerDeleteTx::~FileTreeManagerDeleteTx() {
  if (!deletedNode_) {
    return;
  }
  try {
    manager_.undoDeleteNode(parent_, deletedNode_);
  } catch (...) {
    KIV_LOG_ERROR << "Could not take back the deletion of inode " << deletedNode_->getInodeId() << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void FileTreeManagerDeleteTx::deleteNode(const FSNodePtr& node) {
  if (deletedNode_) {
    KIV_THROW(FileTreeManagerTxAlreadySetException());
  }
  // Read before the deletion, which takes the node out of its folder.
  FSFolderPtr parent = node->getParent();
  // Without a parent the undo could not link the node anywhere again.
  if (!parent) {
    KIV_THROW(NodeNotFoundException()
              << exceptionInodeIdObject(node->getInodeId().get())
              << exceptionExceptionMessage("The node to delete has no parent folder"));
  }
  manager_.deleteNode(node);
  // Recorded only once the manager has returned, so a deletion that throws leaves nothing to undo.
  parent_ = std::move(parent);
  deletedNode_ = node;
}

void FileTreeManagerDeleteTx::commit() noexcept {
  deletedNode_.reset();
  parent_.reset();
}

}  // namespace kiv
