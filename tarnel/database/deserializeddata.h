// What the start-up load reads back from the database (cache-file records, the linked nodes and
// the stored file-level events), after the repairs of what an unclean stop left behind.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnel/database/tables/cachefilestable.h"
#include "tarnel/model/filetree/filetree.h"

namespace kiv {

class FileLevelEvent;

struct DeserializedData {
  DeserializedData();
  ~DeserializedData();
  DeserializedData(DeserializedData&&) noexcept;
  DeserializedData& operator=(DeserializedData&&) noexcept;

  InodeIdToCacheFileMap cacheFiles;
  // Linked under their parents, ready for FileTree.
  InodeIdToFSNodeMap nodes;
  // In stored order, then the events the repairs made.
  std::vector<FileLevelEvent> fles;
  // Stored events deleted unsent because the sync application could not read them.
  std::vector<std::int64_t> droppedFleIds;
};

}  // namespace kiv
