// Builds the records that describe tree nodes to the main sync application.
#pragma once

namespace kiv {

class MacFSNode;
class NodeMetadata;

class BaseFleFactory {
 public:
  virtual ~BaseFleFactory() = default;

  // The node's record with the file size of the last consistent state of its cache file.
  // Callers hold the engine-wide mutex.
  virtual NodeMetadata getNodeMetadataAtLastConsistentState(const MacFSNode& node) const = 0;
};

}  // namespace kiv
