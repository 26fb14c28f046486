// Builds the records that describe tree nodes to the main sync application, the file-level
// events that carry them, and hands out event ids from the engine's counters.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kiv {

class FileLevelEvent;
class FpeCache;
class MacFSFile;
class MacFSFolder;
class MacFSNode;
class NodeMetadata;
struct MacCounterMaintainer;

// Callers hold the engine-wide mutex: the builders read nodes and the cache, and the event
// counter is a plain read-increment. The cache must outlive the factory.
//
// The builders of the same name in the derived factories add fields; whichever is called for a
// file or through getNodeMetadata, the record has the fields of the fullest variant.
class BaseFleFactory {
 public:
  BaseFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer);

  // Empty strings, zeros, false, type FILE, no optional field present.
  static NodeMetadata getEmptyNodeMetadata();
  // Name, drive path, inode, creation time; below the root also the parent and the ancestors.
  static NodeMetadata getNodeMetadataFromFsNode(const MacFSNode& node);
  static NodeMetadata getNodeMetadataFromFsFolder(const MacFSFolder& folder);
  static NodeMetadata getNodeMetadataFromFsFile(const MacFSFile& file, unsigned long long size);
  // A file with `size`; a folder ignores it.
  static NodeMetadata getNodeMetadata(const MacFSNode& node, unsigned long long size);

  // The new side of an event: a file with its cached file's current size.
  NodeMetadata getCurrentNodeMetadata(const MacFSNode& node) const;
  // The old side of an event: a file with the size the sync application last saw.
  NodeMetadata getNodeMetadataAtLastConsistentState(const MacFSNode& node) const;

  // The ancestors' inodes from the nearest upward, the root left out.
  static std::vector<std::int64_t> buildAncestorIds(const MacFSNode& node);

  // Both sides always set; the id only when `id` points to one.
  static FileLevelEvent manufactureFle(const std::shared_ptr<unsigned long long>& id,
                                       const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata);
  static FileLevelEvent manufactureFle(const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata);

  // Gives the event the next file-level-event id and advances the shared counter, which the
  // database writes back when it stores the event.
  void assignStreamPosition(FileLevelEvent& event);

 protected:
  FpeCache& getCache() const { return cache_; }

 private:
  std::shared_ptr<MacCounterMaintainer> counterMaintainer_;
  FpeCache& cache_;
};

}  // namespace kiv
