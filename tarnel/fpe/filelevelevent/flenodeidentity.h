// The fields that name a node the same way in every record the event factories build.
#pragma once

#include <cstdint>

#include "tarnel/fpe/filelevelevent/baseflefactory.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

inline std::int64_t fleSeconds(FSTimePoint time) {
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// Name, path, inode, creation time, and for all but the root the parent and the ancestors.
// `siblings`, when given, covers the node: the folder part of its path, its parent and its
// ancestors come from there instead of from walks up the tree.
template <class Record>
void fillFleNodeIdentity(Record& record, const MacFSNode& node, const FleSiblings* siblings = nullptr) {
  // Into the record's own text: a record built over again keeps its room.
  record.name.assign(node.getNameView());
  record.inodeId = node.getInodeId().toIpc();
  record.createdAtTimestamp = fleSeconds(node.getCreatedAtTimestamp());
  if (siblings != nullptr) {
    siblings->makeChildPath(record.vpath, record.name);
    record.parentId = siblings->getParentId();
    record.__set_ancestorIds(siblings->getChildAncestorIds());
    return;
  }
  record.vpath = node.getLocalPath().string();
  if (FSFolderConstPtr parent = node.getParent()) {
    record.parentId = parent->getInodeId().toIpc();
    record.__set_ancestorIds(BaseFleFactory::buildAncestorIds(node));
  }
}

}  // namespace kiv
