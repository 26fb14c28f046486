/*
 * Answers by narrowing down: an inode id is looked up in the tree, the node is sorted into folder
 * or file, and that overload reads the flag.
 */
#include "tarnel/fpe/manager/ismarkedforoffline.h"

#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {

bool IsMarkedForOffline::operator()(const MacFSFolder& folder) const {
  return folder.getMarkForOffline();
}

bool IsMarkedForOffline::operator()(const MacFSFile& file) const {
  return file.getMarkForOffline();
}

bool IsMarkedForOffline::operator()(const MacFSNode& node) const {
  if (node.isFolder()) {
    // A pointer cast yields null on a mismatch, so a node of an unexpected type answers false and
    // does not throw.
    const auto* folder = dynamic_cast<const MacFSFolder*>(&node);
    return folder && (*this)(*folder);
  }
  const auto* file = dynamic_cast<const MacFSFile*>(&node);
  return file && (*this)(*file);
}

bool IsMarkedForOffline::operator()(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const FSNodePtr node = fileTreeManager_->maybeGetNode(inodeId);
  return node && (*this)(*node);
}

}  // namespace kiv
