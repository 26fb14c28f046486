/*
 * Builds the node tree from loaded nodes and then changes, searches and walks it. Loading takes
 * two steps: linkNodes checks and connects the nodes, then the constructor takes over the finished
 * map and picks out the root. After that addFile, addFolder and undoDeleteNode enter nodes in the
 * map through addNode, while rename and setParent change links only. Adding, moving, deleting,
 * lookups and walks assert that the engine lock is held; the loading steps do not.
 */
#include "tarnel/model/filetree/filetree.h"

#include <utility>

#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {
namespace {

[[noreturn]] void throwInvalidNode(InodeId inodeId, const char* message) {
  KIV_THROW(InvalidFSNodeInDBException()
            << exceptionInodeIdObject(inodeId.get()) << exceptionExceptionMessage(message));
}

// The tree never links a node under nothing: a missing parent is a caller's lookup that
// found nothing.
void requireParent(const FSFolderPtr& parent) {
  if (!parent) {
    KIV_THROW(NodeNotFoundException() << exceptionExceptionMessage("No parent folder to add the node to"));
  }
}

// A folder linked below itself would make every upward walk (paths, depths) endless.
void requireNotBelowItself(const FSNodePtr& node, const FSFolderPtr& newParent) {
  // Only a folder given a parent can close a circle. With A holding B and B holding C, moving A
  // under C walks C, B, A and meets the moved folder, so it throws; moving C under A starts at A
  // and never meets C. The walk itself ends only because the existing parent links do.
  if (!newParent || !node->isFolder()) {
    return;
  }
  for (FSFolderConstPtr folder = newParent; folder; folder = folder->getParent()) {
    if (folder.get() == node.get()) {
      KIV_THROW(ChildAddException() << exceptionInodeIdObject(node->getInodeId().get())
                                    << exceptionExceptionMessage(
                                           "A folder cannot be moved into itself or below itself"));
    }
  }
}

}  // namespace

FileTree::FileTree(std::shared_ptr<MacCounterMaintainer> counters, InodeIdToFSNodeMap& nodes)
    : counters_(std::move(counters)) {
  // The swap takes the entries without copying them. If the root check below throws, the caller's
  // map has already been emptied.
  nodes_.swap(nodes);
  nodes.clear();
  auto root = nodes_.find(getRootFolderInodeId());
  if (root != nodes_.end()) {
    // This is the only place that sets root_. A root entered later through addNode would be in the
    // map, yet walks would still find root_ null and visit nothing, so a generated root has to be
    // in `nodes` beforehand.
    root_ = std::dynamic_pointer_cast<MacFSFolder>(root->second);
    if (!root_) {
      throwInvalidNode(getRootFolderInodeId(), "Root node is not a folder");
    }
  }
}

FileTree::~FileTree() = default;

// A chain that came back to a node it already passed would make every upward walk endless.
void FileTree::checkParentChainsEnd(const std::unordered_map<InodeId, InodeId>& parentOf) {
  // onChain marks nodes of the chain being followed now, ends those an earlier chain has proved
  // good. With 5 under 4 and 4 under 2, starting at 5 passes 5, 4, 2 and stops, as 2 has no
  // parent; a later start at 4 stops at once. With 4 under 5 instead, the walk returns to 5 while
  // it is still onChain and throws.
  enum class Mark : unsigned char { onChain, ends };
  std::unordered_map<InodeId, Mark> marks;
  marks.reserve(parentOf.size());
  std::vector<InodeId> chain;
  for (const auto& entry : parentOf) {
    chain.clear();
    InodeId current = entry.first;
    while (true) {
      auto [mark, added] = marks.try_emplace(current, Mark::onChain);
      if (!added) {
        if (mark->second == Mark::onChain) {
          throwInvalidNode(current, "Circular parent chain in fsnodes");
        }
        break;
      }
      chain.push_back(current);
      auto parent = parentOf.find(current);
      if (parent == parentOf.end()) {
        break;
      }
      current = parent->second;
    }
    // The finished chain must lose its onChain marks, or the next chain to join it would be taken
    // for a circle.
    for (InodeId id : chain) {
      marks[id] = Mark::ends;
    }
  }
}

void FileTree::linkNodes(const InodeIdToFSNodeMap& nodes,
                         const std::map<InodeId, std::vector<FSNodePtr>>& childrenByParent) {
  // Everything is checked before anything is linked, so refused input leaves no links
  // behind (and no ownership cycles between folders).
  std::unordered_map<InodeId, InodeId> parentOf;
  for (const auto& [parentId, children] : childrenByParent) {
    auto parent = nodes.find(parentId);
    if (parent == nodes.end() || !parent->second) {
      KIV_THROW(OrphanedNodeInDBException() << exceptionInodeIdObject(parentId.get()));
    }
    if (!std::dynamic_pointer_cast<MacFSFolder>(parent->second)) {
      throwInvalidNode(parentId, "Parent node is not a folder");
    }
    for (const FSNodePtr& child : children) {
      // The chain check would not catch this: a root listed under folder 7, itself without a
      // parent, forms a chain that ends.
      if (child->getInodeId() == getRootFolderInodeId()) {
        throwInvalidNode(child->getInodeId(), "Root folder has a parent");
      }
      parentOf[child->getInodeId()] = parentId;
    }
  }
  checkParentChainsEnd(parentOf);

  // The first pass found a folder for every key, so neither the lookup nor the cast can fail here.
  // Both directions are set: the child list for walks down, the parent link for walks up.
  for (const auto& [parentId, children] : childrenByParent) {
    FSFolderPtr folder = std::dynamic_pointer_cast<MacFSFolder>(nodes.at(parentId));
    for (const FSNodePtr& child : children) {
      folder->addChild(child);
      child->setParent(folder);
    }
  }
}

InodeId FileTree::getRootFolderInodeId() {
  return BaseFSFolder::getRootFolderInodeId();
}

FSFolderPtr FileTree::generateRootFolder() {
  return util::makePooledShared<MacFSFolder>(FSFolderPtr(), boost::filesystem::path(), getRootFolderInodeId(),
                                             FolderFetchState::NotFetched);
}

InodeId FileTree::takeInodeId(const AdditionalDataForFsNode& data) {
  if (data.inodeId) {
    return *data.inodeId;
  }
  return counters_->takeNextInodeId();
}

FSFilePtr FileTree::addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                            const AdditionalDataForFsNode& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Parent and name are checked before takeInodeId, so a refused call uses up no inode id.
  requireParent(parent);
  requireValidNodeName(name);
  auto file = util::makePooledShared<MacFSFile>(parent, name, takeInodeId(data));
  addNode(parent, file);
  return file;
}

FSFolderPtr FileTree::addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                const AdditionalDataForFsNode& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireParent(parent);
  requireValidNodeName(name);
  auto folder =
      util::makePooledShared<MacFSFolder>(parent, name, takeInodeId(data), FolderFetchState::NotFetched);
  addNode(parent, folder);
  return folder;
}

// Does not set the node's own parent link, so the node must already have it: addFile and addFolder
// pass the parent at construction, undoDeleteNode calls setParent first.
void FileTree::addNode(const FSFolderPtr& parent, const FSNodePtr& node) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireParent(parent);
  requireNotBelowItself(node, parent);
  parent->addChild(node);
  nodes_[node->getInodeId()] = node;
}

void FileTree::rename(const FSNodePtr& node, const FSFolderPtr& newParent,
                      const boost::filesystem::path& newName) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidNodeName(newName);
  requireNotBelowItself(node, newParent);
  // The node leaves its old folder under its old name and joins the new one under its new name, so
  // it is in neither while the name changes. This also holds when both are the same folder.
  if (FSFolderPtr oldParent = node->getParent()) {
    oldParent->removeChild(node);
  }
  node->setName(newName);
  node->setParent(newParent);
  if (newParent) {
    newParent->addChild(node);
  }
}

void FileTree::setParent(const FSNodePtr& node, const FSFolderPtr& newParent) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireNotBelowItself(node, newParent);
  if (FSFolderPtr oldParent = node->getParent()) {
    oldParent->removeChild(node);
  }
  node->setParent(newParent);
  if (newParent) {
    newParent->addChild(node);
  }
}

// Only the map entry that holds this very node is erased: a node that took over its inode id
// since stays in the tree.
void FileTree::deleteNode(const FSNodePtr& node) {
  KIV_ASSERT_ENGINE_LOCKED();
  auto entry = nodes_.find(node->getInodeId());
  if (entry != nodes_.end() && entry->second == node) {
    nodes_.erase(entry);
  }
  // The path has to be read while the node is still linked; after setParent there are no parent
  // folders left to derive it from.
  const boost::filesystem::path localPath = node->getLocalPath();
  setParent(node, FSFolderPtr());
  node->markAsDeleted(localPath);
}

void FileTree::undoDeleteNode(const FSFolderPtr& parent, const FSNodePtr& node) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireParent(parent);
  node->markAsNotDeleted();
  setParent(node, parent);
  // setParent restores links only; the map entry that deleteNode erased comes back through
  // addNode.
  addNode(parent, node);
}

// Looks in the map alone, so it still finds the children of a deleted folder, which walks from the
// root no longer reach.
FSNodePtr FileTree::maybeGetNode(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  auto entry = nodes_.find(inodeId);
  return entry == nodes_.end() ? FSNodePtr() : entry->second;
}

FSNodePtr FileTree::getNode(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  FSNodePtr node = maybeGetNode(inodeId);
  if (!node) {
    KIV_THROW(NodeNotFoundException() << exceptionInodeIdObject(inodeId.get()));
  }
  return node;
}

void FileTree::forEachNode(const NodeFunction& fn) const {
  KIV_ASSERT_ENGINE_LOCKED();
  forEachFilteredNode(fn, [](const MacFSNode&) { return true; });
}

void FileTree::forEachFilteredNode(const NodeFunction& fn, const NodeFilter& filter) const {
  KIV_ASSERT_ENGINE_LOCKED();
  // The root is put to the filter and visited here because the call below covers only its
  // descendants. Rejecting the root therefore skips the whole tree.
  if (!root_ || !filter(*root_)) {
    return;
  }
  fn(*root_);
  root_->forEachLevelOfFilteredChildrenTopDown(fn, filter);
}

void FileTree::forEachFolder(const FolderFunction& fn) const {
  KIV_ASSERT_ENGINE_LOCKED();
  forEachFilteredFolder(fn, [](const MacFSNode&) { return true; });
}

void FileTree::forEachFilteredFolder(const FolderFunction& fn, const NodeFilter& filter) const {
  KIV_ASSERT_ENGINE_LOCKED();
  // The folder test sits in the visiting function and the caller's filter passes through
  // unchanged. Capturing `fn` by reference is enough, since the walk ends before this method
  // returns.
  forEachFilteredNode(
      [&fn](MacFSNode& node) {
        if (auto* folder = dynamic_cast<MacFSFolder*>(&node)) {
          fn(*folder);
        }
      },
      filter);
}

}  // namespace kiv
