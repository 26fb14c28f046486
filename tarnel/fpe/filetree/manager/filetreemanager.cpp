/*
 * Finds nodes in the in-memory tree by path or inode id and passes changes on to FileTree. All
 * path look-ups end in one walk, the const maybeGetNode, and the typed getters turn a missing node
 * or one of the wrong kind into an exception. Non-const overloads that share a const twin call it
 * and cast the const away. The look-ups assert that the engine-wide mutex is held but do not take
 * it.
 */
#include "tarnel/fpe/filetree/manager/filetreemanager.h"

#include <utility>

#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

[[noreturn]] void throwNotFound(InodeId inodeId) {
  KIV_THROW(NodeNotFoundException() << exceptionInodeIdObject(inodeId.get()));
}

[[noreturn]] void throwNotFound(const boost::filesystem::path& path) {
  KIV_THROW(NodeNotFoundException() << exceptionPathObject(path));
}

}  // namespace

FileTreeManager::FileTreeManager(std::unique_ptr<FileTree> fileTree) : fileTree_(std::move(fileTree)) {}

// Defined here because the header only forward-declares FileTree, and unique_ptr needs the
// complete type to delete it.
FileTreeManager::~FileTreeManager() = default;

FSNodeConstPtr FileTreeManager::maybeGetNode(const boost::filesystem::path& path) const {
  KIV_ASSERT_ENGINE_LOCKED();
  FSNodePtr current = fileTree_->getRootFolder();
  // "/docs/x/../a.txt" becomes "/docs/a.txt", so x is not looked up and need not exist. The walk
  // then skips the "/" element and descends through "docs" to "a.txt". An empty path has no
  // elements and leaves the root as the answer.
  const boost::filesystem::path normal = path.lexically_normal();
  auto element = normal.begin();
  if (element != normal.end() && *element == "/") {
    ++element;
  }
  for (; element != normal.end(); ++element) {
    // Tested before each descent, so it catches both a missing child from the previous round and a
    // file in the middle of the path. A missing last element ends the loop instead and is returned
    // as null.
    if (!current || !current->isFolder()) {
      return nullptr;
    }
    // Normalising leaves "." and ".." only where they name no child.
    if (*element == "." || *element == "..") {
      return nullptr;
    }
    // The static_cast relies on the isFolder test above.
    current = static_cast<const MacFSFolder&>(*current).getChild(element->filename());
  }
  return current;
}

FSNodePtr FileTreeManager::maybeGetNode(const boost::filesystem::path& path) {
  // as_const selects the const overload; without it this function would call itself without end.
  // The other const-casting overloads depend on it in the same way.
  return std::const_pointer_cast<MacFSNode>(std::as_const(*this).maybeGetNode(path));
}

FSNodePtr FileTreeManager::maybeGetNode(InodeId inodeId) {
  KIV_ASSERT_ENGINE_LOCKED();
  return fileTree_->maybeGetNode(inodeId);
}

FSNodeConstPtr FileTreeManager::getNode(const boost::filesystem::path& path) const {
  FSNodeConstPtr node = maybeGetNode(path);
  if (!node) {
    throwNotFound(path);
  }
  return node;
}

FSNodePtr FileTreeManager::getNode(const boost::filesystem::path& path) {
  return std::const_pointer_cast<MacFSNode>(std::as_const(*this).getNode(path));
}

FSNodePtr FileTreeManager::getNode(InodeId inodeId) {
  FSNodePtr node = maybeGetNode(inodeId);
  if (!node) {
    throwNotFound(inodeId);
  }
  return node;
}

FSFileConstPtr FileTreeManager::getFile(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  FSNodeConstPtr node = fileTree_->maybeGetNode(inodeId);
  if (!node) {
    throwNotFound(inodeId);
  }
  auto file = std::dynamic_pointer_cast<const MacFSFile>(node);
  // The node's own answer and its dynamic type must both say file. A returned pointer is therefore
  // not null, and callers can tell a missing id from an id of the wrong kind by the exception.
  if (!node->isFile() || !file) {
    KIV_THROW(NotAFileException() << exceptionInodeIdObject(inodeId.get()));
  }
  return file;
}

FSFilePtr FileTreeManager::getFile(InodeId inodeId) {
  return std::const_pointer_cast<MacFSFile>(std::as_const(*this).getFile(inodeId));
}

FSFolderConstPtr FileTreeManager::getFolder(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  FSNodeConstPtr node = fileTree_->maybeGetNode(inodeId);
  if (!node) {
    throwNotFound(inodeId);
  }
  auto folder = std::dynamic_pointer_cast<const MacFSFolder>(node);
  if (!node->isFolder() || !folder) {
    KIV_THROW(NotAFolderException() << exceptionInodeIdObject(inodeId.get()));
  }
  return folder;
}

FSFolderPtr FileTreeManager::getFolder(InodeId inodeId) {
  return std::const_pointer_cast<MacFSFolder>(std::as_const(*this).getFolder(inodeId));
}

FSFolderConstPtr FileTreeManager::getFolder(const boost::filesystem::path& path) const {
  FSNodeConstPtr node = getNode(path);
  auto folder = std::dynamic_pointer_cast<const MacFSFolder>(node);
  if (!node->isFolder() || !folder) {
    // The node was found here, so its inode id can be reported next to the path; a path that finds
    // nothing has already thrown in getNode.
    KIV_THROW(NotAFolderException() << exceptionPathObject(path)
                                    << exceptionInodeIdObject(node->getInodeId().get()));
  }
  return folder;
}

FSFolderPtr FileTreeManager::getFolder(const boost::filesystem::path& path) {
  return std::const_pointer_cast<MacFSFolder>(std::as_const(*this).getFolder(path));
}

FSFolderConstPtr FileTreeManager::getParent(const boost::filesystem::path& path) const {
  // "/docs/a.txt" gives the folder "/docs", while "/a.txt" and "a.txt" both give the root. The
  // last element itself need not exist, which lets rename ask for the folder of a path that is
  // still to be created.
  return getFolder(path.parent_path());
}

FSFolderPtr FileTreeManager::getParent(const boost::filesystem::path& path) {
  return getFolder(path.parent_path());
}

bool FileTreeManager::exists(const boost::filesystem::path& path) const {
  return maybeGetNode(path) != nullptr;
}

bool FileTreeManager::exists(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return fileTree_->maybeGetNode(inodeId) != nullptr;
}

std::size_t FileTreeManager::getTotalNodes() const {
  KIV_ASSERT_ENGINE_LOCKED();
  return fileTree_->getTotalNodes();
}

FSFilePtr FileTreeManager::addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                   const AdditionalDataForFsNode& data) {
  return fileTree_->addFile(parent, name, data);
}

FSFolderPtr FileTreeManager::addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                       const AdditionalDataForFsNode& data) {
  return fileTree_->addFolder(parent, name, data);
}

bool FileTreeManager::rename(const FSNodePtr& node, const FSFolderPtr& newParent,
                             const boost::filesystem::path& newName) {
  KIV_ASSERT_ENGINE_LOCKED();
  const FSFolderPtr oldParent = node->getParent();
  // A node without a parent would be the root (or a deleted node), and a null parent would
  // unlink the node from the tree: either is a caller's fault, refused before anything changes.
  if (!oldParent) {
    KIV_THROW(NodeNotFoundException()
              << exceptionInodeIdObject(node->getInodeId().get())
              << exceptionExceptionMessage("The node to rename has no parent folder"));
  }
  if (!newParent) {
    KIV_THROW(NodeNotFoundException() << exceptionInodeIdObject(node->getInodeId().get())
                                      << exceptionExceptionMessage("No folder to move the node to"));
  }
  // Worked out from the parent fetched before the move, since afterwards the node belongs to the
  // new folder. Renaming /a/x to /a/y gives true, moving it to /b/x gives false.
  const bool sameParent = oldParent->getInodeId() == newParent->getInodeId();
  FileTree::rename(node, newParent, newName);
  return sameParent;
}

bool FileTreeManager::rename(const FSNodePtr& node, const boost::filesystem::path& newPath) {
  // "/b/y" is split into the folder "/b" and the name "y". The folder look-up throws before the
  // node is touched.
  const FSFolderPtr newParent = getParent(newPath);
  return rename(node, newParent, newPath.filename());
}

bool FileTreeManager::overwrite(const FSNodePtr& source, const FSNodePtr& target) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Parent and name are read first because a deleted node no longer has a parent. Overwriting /b/y
  // with /a/x keeps "/b" and "y", deletes the target and moves the source to /b/y, which returns
  // false.
  const FSFolderPtr parent = target->getParent();
  const boost::filesystem::path name = target->getName();
  // Deleted explicitly, because rename would only unlink a child that already has the name.
  deleteNode(target);
  return rename(source, parent, name);
}

void FileTreeManager::deleteNode(const FSNodePtr& node) {
  fileTree_->deleteNode(node);
}

// The caller has to keep the parent from before the deletion and pass it in, as the deleted node
// cannot supply it.
void FileTreeManager::undoDeleteNode(const FSFolderPtr& parent, const FSNodePtr& node) {
  fileTree_->undoDeleteNode(parent, node);
}

}  // namespace kiv
