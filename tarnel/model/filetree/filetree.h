// The engine's in-memory drive: every live node by inode id, the root folder, and the
// counter that hands out new inode ids. Keeps the map, each folder's children and each
// node's parent link in step. No lock of its own: callers hold the engine-wide mutex around
// every call, walks included.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

struct MacCounterMaintainer;

// Its entries in pooled memory: one per node of the drive.
using InodeIdToFSNodeMap = std::unordered_map<InodeId, FSNodePtr, std::hash<InodeId>, std::equal_to<InodeId>,
                                              util::PoolAllocator<std::pair<const InodeId, FSNodePtr>>>;

class FileTree : private NonCopyable {
 public:
  using NodeFunction = std::function<void(MacFSNode&)>;
  using FolderFunction = std::function<void(MacFSFolder&)>;
  using NodeFilter = std::function<bool(const MacFSNode&)>;

  // Takes over the contents of `nodes` (left empty), whose nodes must already be linked
  // (see linkNodes). The entry of the root inode becomes the root folder; without one the
  // root stays null. A root entry that is not a folder throws InvalidFSNodeInDBException.
  FileTree(std::shared_ptr<MacCounterMaintainer> counters, InodeIdToFSNodeMap& nodes);
  ~FileTree();

  // Links loaded nodes: each list of `childrenByParent` goes under the folder of its key,
  // in list order. Refuses damaged input with exceptions derived from
  // DatabaseCorruptException: a parent inode without a node (OrphanedNodeInDBException), a
  // parent that is not a folder, or a parent chain that runs in a circle
  // (InvalidFSNodeInDBException). Nodes of parent inode 0 are not listed and get no parent.
  static void linkNodes(const InodeIdToFSNodeMap& nodes,
                        const std::map<InodeId, std::vector<FSNodePtr>>& childrenByParent);
  // Throws InvalidFSNodeInDBException unless every chain of parents in `parentOf` (node to its
  // parent) ends at a node that has none there.
  static void checkParentChainsEnd(const std::unordered_map<InodeId, InodeId>& parentOf);

  static InodeId getRootFolderInodeId();
  // A new root: no parent, empty name, inode 2, not fetched.
  static FSFolderPtr generateRootFolder();
  FSFolderPtr getRootFolder() const { return root_; }

  // The new node takes the inode id of `data` when it holds one, else the counter's next
  // inode id (and the counter advances). A name that is not valid (isValidNodeName) throws
  // InvalidNodeNameException before anything changes, here and in rename. A child of the same
  // name (ignoring case) is unlinked from the parent; an entry of the same inode id is replaced
  // in the map.
  FSFilePtr addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                    const AdditionalDataForFsNode& data);
  FSFolderPtr addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                        const AdditionalDataForFsNode& data);
  // Links an existing node under `parent` and enters it in the map.
  void addNode(const FSFolderPtr& parent, const FSNodePtr& node);

  // Unlinks from the current parent, renames, links under `newParent` (none when null). The
  // map is untouched. Linking a folder into itself or below itself throws ChildAddException
  // before anything changes.
  static void rename(const FSNodePtr& node, const FSFolderPtr& newParent,
                     const boost::filesystem::path& newName);
  static void setParent(const FSNodePtr& node, const FSFolderPtr& newParent);

  // Out of the map and its folder, marked deleted with the path it had; its children stay
  // linked to it and in the map.
  void deleteNode(const FSNodePtr& node);
  void undoDeleteNode(const FSFolderPtr& parent, const FSNodePtr& node);

  FSNodePtr maybeGetNode(InodeId inodeId) const;
  // NodeNotFoundException with the inode id when absent.
  FSNodePtr getNode(InodeId inodeId) const;
  std::size_t getTotalNodes() const { return nodes_.size(); }

  // Level by level from the root (included), top down. A node the filter rejects is not
  // visited, nor is anything below it.
  void forEachNode(const NodeFunction& fn) const;
  void forEachFilteredNode(const NodeFunction& fn, const NodeFilter& filter) const;
  // As above, calling `fn` for folders only; files are still offered to the filter.
  void forEachFolder(const FolderFunction& fn) const;
  void forEachFilteredFolder(const FolderFunction& fn, const NodeFilter& filter) const;

 private:
  InodeId takeInodeId(const AdditionalDataForFsNode& data);

  InodeIdToFSNodeMap nodes_;
  FSFolderPtr root_;
  std::shared_ptr<MacCounterMaintainer> counters_;
};

}  // namespace kiv
