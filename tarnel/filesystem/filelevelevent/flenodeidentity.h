// The fields that name a node the same way in every record the event factories build.
#pragma once

#include <cstdint>

#include "tarnel/filesystem/filelevelevent/baseflefactory.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsnode.h"

namespace kiv {

inline std::int64_t fleSeconds(FSTimePoint time) {
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// Name, path, inode, creation time, and for all but the root the parent and the ancestors.
template <class Record>
void fillFleNodeIdentity(Record& record, const MacFSNode& node) {
  record.name = node.getName().string();
  record.vpath = node.getLocalPath().string();
  record.inodeId = node.getInodeId().toIpc();
  record.createdAtTimestamp = fleSeconds(node.getCreatedAtTimestamp());
  if (FSFolderConstPtr parent = node.getParent()) {
    record.parentId = parent->getInodeId().toIpc();
    record.__set_ancestorIds(BaseFleFactory::buildAncestorIds(node));
  }
}

}  // namespace kiv
