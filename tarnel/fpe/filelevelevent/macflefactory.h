// The macOS layer of the record factory: legacy package roots and the nodes' sync anchors.
#pragma once

#include <memory>

#include "tarnel/fpe/filelevelevent/baseflefactory.h"

namespace kiv {

// As BaseFleFactory: callers hold the engine-wide mutex.
class MacFleFactory : public BaseFleFactory {
 public:
  MacFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer);

  // The base record with the legacy package root and the sync anchor set.
  static NodeMetadata getNodeMetadataFromFsNode(const MacFSNode& node);
  // A legacy package root is typed LEGACY_FUSE_PACKAGE, any other folder FOLDER.
  static NodeMetadata getNodeMetadataFromFsFolder(const MacFSFolder& folder);
  // Build the same records into `metadata`, a default-constructed record; `siblings`, when
  // given, covers the node, as for BaseFleFactory's builders.
  static void buildNodeMetadataFromFsNode(NodeMetadata& metadata, const MacFSNode& node,
                                          const FleSiblings* siblings);
  static void buildNodeMetadataFromFsFolder(NodeMetadata& metadata, const MacFSFolder& folder,
                                            const FleSiblings* siblings);
};

}  // namespace kiv
