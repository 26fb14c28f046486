// The entry point through which the engine's other parts read and change the file tree: look-ups
// by path or inode id, typed look-ups that fail loudly, additions, renames, moves, overwrites and
// deletions.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <memory>

#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileTree;

// No lock of its own: every caller holds the engine-wide mutex across a look-up and the change
// that follows it, so that a node found by path is still that node when it is changed.
//
// Paths name nodes from the root, with or without the leading "/"; they are normalised lexically
// first ("." dropped, ".." taking the element before it) and each element is matched ignoring
// case. "/" and the empty path name the root. A path ending in "/", one that keeps a ".." after
// normalising, and one that runs through a file name nothing. The disk is never consulted.
class FileTreeManager : private NonCopyable {
 public:
  explicit FileTreeManager(std::unique_ptr<FileTree> fileTree);
  ~FileTreeManager();

  // The managed tree, for walks over all of it.
  FileTree& getFileTree() { return *fileTree_; }
  const FileTree& getFileTree() const { return *fileTree_; }

  // Null when nothing is found.
  FSNodeConstPtr maybeGetNode(const boost::filesystem::path& path) const;
  FSNodePtr maybeGetNode(const boost::filesystem::path& path);
  FSNodePtr maybeGetNode(InodeId inodeId);

  // NodeNotFoundException with the path or inode-id detail.
  FSNodeConstPtr getNode(const boost::filesystem::path& path) const;
  FSNodePtr getNode(const boost::filesystem::path& path);
  FSNodePtr getNode(InodeId inodeId);

  // NodeNotFoundException, or NotAFileException with the inode-id detail.
  FSFileConstPtr getFile(InodeId inodeId) const;
  FSFilePtr getFile(InodeId inodeId);

  // NodeNotFoundException, or NotAFolderException with the inode-id detail (and the path detail
  // for the path form).
  FSFolderConstPtr getFolder(InodeId inodeId) const;
  FSFolderPtr getFolder(InodeId inodeId);
  FSFolderConstPtr getFolder(const boost::filesystem::path& path) const;
  FSFolderPtr getFolder(const boost::filesystem::path& path);

  // The folder of the path without its last element; throws as getFolder.
  FSFolderConstPtr getParent(const boost::filesystem::path& path) const;
  FSFolderPtr getParent(const boost::filesystem::path& path);

  bool exists(const boost::filesystem::path& path) const;
  bool exists(InodeId inodeId) const;
  // The root included.
  std::size_t getTotalNodes() const;

  FSFilePtr addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                    const AdditionalDataForFsNode& data);
  FSFolderPtr addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                        const AdditionalDataForFsNode& data);

  // Moves and/or renames; true when `newParent` is the node's current parent, false for a move.
  // A child of `newParent` that already has `newName` is unlinked but not deleted (see
  // overwrite). The root is never renamed.
  bool rename(const FSNodePtr& node, const FSFolderPtr& newParent, const boost::filesystem::path& newName);
  // The same with the parent and name taken from `newPath`; nothing changes when the parent
  // path is no folder (NodeNotFoundException, NotAFolderException).
  bool rename(const FSNodePtr& node, const boost::filesystem::path& newPath);
  // `target` is deleted and `source` takes its name in its folder; returns rename's answer.
  bool overwrite(const FSNodePtr& source, const FSNodePtr& target);

  void deleteNode(const FSNodePtr& node);
  void undoDeleteNode(const FSFolderPtr& parent, const FSNodePtr& node);

 private:
  std::unique_ptr<FileTree> fileTree_;
};

}  // namespace kiv
