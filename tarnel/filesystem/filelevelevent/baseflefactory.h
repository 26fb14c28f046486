// Builds the records that describe tree nodes to the main sync application.
//
// For now only the operation that the sync-application IPC uses is declared; the event
// builders come with the factory itself.
#pragma once

#include "nodemetadata_types.h"

namespace kiv {

class MacFSNode;

class BaseFleFactory {
 public:
  virtual ~BaseFleFactory() = default;

  // The node's record with the file size of the last consistent state of its cache file.
  // Callers hold the engine-wide mutex.
  virtual NodeMetadata getNodeMetadataAtLastConsistentState(const MacFSNode& node) const = 0;
};

}  // namespace kiv
