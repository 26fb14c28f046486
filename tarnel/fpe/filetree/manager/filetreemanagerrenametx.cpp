/*
 * Carries out one rename, move or overwrite through the manager and keeps what is needed to
 * reverse it: the node, its old path and, for an overwrite, the target with its folder. A set
 * renamedNode_ marks the record as taken. It is assigned only after the manager has succeeded, so
 * a refused change leaves the record free.
 */
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"

#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagertxexception.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

// The renamed node moves away first, so that the overwritten node's name is free again when it
// comes back.
FileTreeManagerRenameTx::~FileTreeManagerRenameTx() {
  if (!renamedNode_) {
    return;
  }
  try {
    manager_.rename(renamedNode_, oldPath_);
    if (overwrittenNode_) {
      manager_.undoDeleteNode(overwrittenNodeParent_, overwrittenNode_);
    }
  } catch (...) {
    KIV_LOG_ERROR << "Could not take back the rename of inode " << renamedNode_->getInodeId() << " from "
                  << oldPath_ << ": " << currentExceptionDiagnosticInformation();
  }
}

bool FileTreeManagerRenameTx::rename(const FSNodePtr& node, const boost::filesystem::path& newPath) {
  requireNothingRecorded();
  // Must be read before the rename changes it. If the rename throws, the path stays set but is not
  // used, because the destructor looks at renamedNode_ first.
  oldPath_ = node->getLocalPath();
  const bool sameParent = manager_.rename(node, newPath);
  renamedNode_ = node;
  return sameParent;
}

bool FileTreeManagerRenameTx::rename(const FSNodePtr& node, const FSFolderPtr& newParent,
                                     const boost::filesystem::path& newName) {
  requireNothingRecorded();
  oldPath_ = node->getLocalPath();
  const bool sameParent = manager_.rename(node, newParent, newName);
  renamedNode_ = node;
  return sameParent;
}

bool FileTreeManagerRenameTx::overwrite(const FSNodePtr& source, const FSNodePtr& target) {
  requireNothingRecorded();
  // Taken up front, since the deletion unlinks the target and both undo paths need its folder.
  FSFolderPtr targetParent = target->getParent();
  oldPath_ = source->getLocalPath();
  bool sameParent = false;
  try {
    sameParent = manager_.overwrite(source, target);
  } catch (...) {
    // The manager deletes the target before it moves the source: a move it refuses (a folder
    // below itself) must not cost the target.
    if (target->isDeleted() && targetParent) {
      manager_.undoDeleteNode(targetParent, target);
    }
    throw;
  }
  overwrittenNodeParent_ = std::move(targetParent);
  overwrittenNode_ = target;
  renamedNode_ = source;
  return sameParent;
}

void FileTreeManagerRenameTx::commit() noexcept {
  renamedNode_.reset();
  oldPath_.clear();
  overwrittenNode_.reset();
  overwrittenNodeParent_.reset();
}

void FileTreeManagerRenameTx::requireNothingRecorded() const {
  if (renamedNode_) {
    KIV_THROW(FileTreeManagerTxAlreadySetException());
  }
}

}  // namespace kiv
