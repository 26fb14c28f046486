// The record of one tree item that the engine's tree-changing code hands to the file-system
// notifier: its path, its inode and the folder that holds it.
#pragma once

#include <optional>
#include <string>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

class BaseFSNode;
class NodeMetadata;

struct FSNotifierItem {
  // The item's path in the drive.
  std::string localPath;
  InodeId inodeId;
  // The folder that contains the item; empty for the root.
  std::optional<InodeId> parentInodeId;

  // The record of a node of the file tree as it is now.
  static FSNotifierItem fromNode(const BaseFSNode& node);
  // The record of an item as the sync application describes it.
  static FSNotifierItem fromMetadata(const NodeMetadata& metadata);

  bool operator==(const FSNotifierItem&) const = default;
};

}  // namespace kiv
