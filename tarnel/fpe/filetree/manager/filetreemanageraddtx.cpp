/*
 * Makes an addition to the tree reversible. Both add methods check that the record is free, let
 * the manager add the node and then store it in addedNode_. That pointer alone decides the
 * outcome: the destructor deletes the node it still holds, and commit empties it.
 */
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"

#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagertxexception.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

FileTreeManagerAddTx::~FileTreeManagerAddTx() {
  if (!addedNode_) {
    return;
  }
  // Destructors are noexcept by default, so an exception leaving this one would end the process;
  // it is logged instead.
  try {
    manager_.deleteNode(addedNode_);
  } catch (...) {
    KIV_LOG_ERROR << "Could not take back the addition of inode " << addedNode_->getInodeId() << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

FSFilePtr FileTreeManagerAddTx::addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                        const AdditionalDataForFsNode& data) {
  // Checked before the manager acts: a second node could not be recorded and would outlive a
  // rollback.
  requireNothingRecorded();
  FSFilePtr file = manager_.addFile(parent, name, data);
  setAddedNode(file);
  return file;
}

FSFolderPtr FileTreeManagerAddTx::addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                            const AdditionalDataForFsNode& data) {
  requireNothingRecorded();
  FSFolderPtr folder = manager_.addFolder(parent, name, data);
  setAddedNode(folder);
  return folder;
}

void FileTreeManagerAddTx::commit() noexcept {
  addedNode_.reset();
}

void FileTreeManagerAddTx::requireNothingRecorded() const {
  if (addedNode_) {
    KIV_THROW(FileTreeManagerTxAlreadySetException());
  }
}

void FileTreeManagerAddTx::setAddedNode(FSNodePtr node) {
  if (node) {
    requireNothingRecorded();
  }
  addedNode_ = std::move(node);
}

}  // namespace kiv
