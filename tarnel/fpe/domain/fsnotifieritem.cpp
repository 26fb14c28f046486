/*
 * Builds notifier records from either a live tree node or the sync application's metadata.
 */
#include "tarnel/fpe/domain/fsnotifieritem.h"

#include "nodemetadata_types.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"

namespace kiv {

FSNotifierItem FSNotifierItem::fromNode(const BaseFSNode& node) {
  FSNotifierItem item{node.getLocalPath().string(), node.getInodeId(), std::nullopt};
  if (const auto parent = node.getParent()) {
    item.parentInodeId = parent->getInodeId();
  }
  return item;
}

FSNotifierItem FSNotifierItem::fromMetadata(const NodeMetadata& metadata) {
  // The parent is set whatever parentId holds, whereas fromNode leaves it empty for a node without
  // a parent.
  return FSNotifierItem{metadata.vpath, InodeId(metadata.inodeId), InodeId(metadata.parentId)};
}

}  // namespace kiv
