// Whether an item is marked for offline use (its contents are to be kept on disk): the node's
// own flag, nothing inherited from its folders.
#pragma once

#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FileTreeManager;
class MacFSFile;
class MacFSFolder;
class MacFSNode;

// Copyable; reads the tree, so callers hold the engine-wide mutex. The manager must outlive it.
class IsMarkedForOffline {
 public:
  explicit IsMarkedForOffline(FileTreeManager& fileTreeManager) : fileTreeManager_(&fileTreeManager) {}

  bool operator()(const MacFSFolder& folder) const;
  bool operator()(const MacFSFile& file) const;
  bool operator()(const MacFSNode& node) const;
  // False for an inode the tree does not hold.
  bool operator()(InodeId inodeId) const;

 private:
  FileTreeManager* fileTreeManager_;
};

}  // namespace kiv
