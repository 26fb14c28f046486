// For tests only: small trees of nodes built without a file tree.
#pragma once

#include <cstdint>
#include <memory>

#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv::test {

// A node's inode as the wire carries it.
inline std::int64_t idOf(const FSNodePtr& node) {
  return static_cast<std::int64_t>(node->getInodeId().get());
}

// A root folder (inode 2) without a parent.
inline FSFolderPtr makeRoot() {
  return std::make_shared<MacFSFolder>(FSFolderPtr(), "", InodeId(2));
}

// Links a child the way the file tree does: in the folder's children and by its parent link.
template <class Node, class... Args>
std::shared_ptr<Node> addUnder(const FSFolderPtr& parent, const char* name, std::uint64_t inode,
                               Args... args) {
  auto node = std::make_shared<Node>(parent, name, InodeId(inode), args...);
  parent->addChild(node);
  return node;
}

}  // namespace kiv::test
