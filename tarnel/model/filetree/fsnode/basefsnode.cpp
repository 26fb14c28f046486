#include "tarnel/model/filetree/fsnode/basefsnode.h"

#include <boost/container/small_vector.hpp>

#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv {

BaseFSNode::BaseFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
                       FSPermissions permissions)
    : parent_(parent), permissions_(permissions), name_(name.native()), inodeId_(inodeId) {}

BaseFSNode::BaseFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId)
    : BaseFSNode(parent, std::move(name), inodeId, FSPermissions()) {}

BaseFSNode::BaseFSNode() = default;

BaseFSNode::~BaseFSNode() = default;

ItemType::type BaseFSNode::getItemType() const {
  return isFile() ? ItemType::FILE : ItemType::FOLDER;
}

FSFolderPtr BaseFSNode::getParent() {
  return parent_.lock();
}

FSFolderConstPtr BaseFSNode::getParent() const {
  return parent_.lock();
}

void BaseFSNode::setParent(const FSFolderPtr& parent) {
  parent_ = parent;
}

boost::filesystem::path BaseFSNode::getLocalPath() const {
  // Walks up instead of recursing. The topmost node reached gives the base: its kept path
  // when it is deleted, "/" when it has no living parent. The ancestors are held while
  // their names are in use.
  // Most trees are shallow: the walk needs no allocation of its own.
  boost::container::small_vector<FSFolderConstPtr, 16> ancestors;
  boost::container::small_vector<std::string_view, 16> names;
  const BaseFSNode* node = this;
  boost::filesystem::path result;
  while (true) {
    if (node->deleted_) {
      if (node->rare_) {
        result = node->rare_->pathAtDeletion;
      }
      break;
    }
    FSFolderConstPtr parent = node->parent_.lock();
    if (!parent) {
      result = "/";
      break;
    }
    names.push_back(node->name_.view());
    node = parent.get();
    ancestors.push_back(std::move(parent));
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    result /= boost::filesystem::path(it->begin(), it->end());
  }
  return result;
}

void BaseFSNode::markAsDeleted(const boost::filesystem::path& localPath) {
  changeRareAttributes([&](NodeRareAttributes& rare) { rare.pathAtDeletion = localPath; });
  deleted_ = true;
}

void BaseFSNode::markAsNotDeleted() {
  deleted_ = false;
  if (rare_) {
    changeRareAttributes([](NodeRareAttributes& rare) { rare.pathAtDeletion.clear(); });
  }
}

}  // namespace kiv
