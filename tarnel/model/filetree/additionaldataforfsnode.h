// What the creator of a node may fix in advance: the inode id the new node must take.
#pragma once

#include <optional>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

struct AdditionalDataForFsNode {
  // Empty: the file tree hands out the next inode id of its counter.
  std::optional<InodeId> inodeId;
};

}  // namespace kiv
