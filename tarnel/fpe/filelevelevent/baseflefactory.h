// Builds the records that describe tree nodes to the main sync application, the file-level
// events that carry them, and hands out event ids from the engine's counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class FileLevelEvent;
class FpeCache;
class MacFSFile;
class MacFSFolder;
class MacFSNode;
class NodeMetadata;
struct MacCounterMaintainer;

// What the records of one folder's children share: the folder's local path and inode, and the
// ancestors above them. Worked out once for a listing, it spares every child two walks up the
// tree. Built and read under the engine-wide mutex; it goes stale when the folder or anything
// above it is moved, renamed or deleted, so it lives no longer than the listing.
class FleSiblings {
 public:
  explicit FleSiblings(const MacFSFolder& parent);

  // Whether the node takes the shared part: a child of the folder that is not deleted and whose
  // name is one plain name (not empty, no "/"), so that the last name of its path is its name.
  // Any other node is built without it.
  bool covers(const MacFSNode& node) const;
  // The child's local path: the folder's path joined with `name` as boost::filesystem's "/="
  // joins them ("/" and "a" give "/a", "/x" and "a" give "/x/a", "" and "a" give "a").
  void makeChildPath(std::string& path, const std::string& name) const;

  std::int64_t getParentId() const { return parentId_; }
  // A child's ancestors: the folder unless it is the root, then the folder's ancestors.
  const std::vector<std::int64_t>& getChildAncestorIds() const { return childAncestorIds_; }
  // isInFilteredFolder of a covered child's path. Below a folder other than the root with a plain
  // absolute path the answer is the folder's, worked out once: whether the folder is in a
  // filtered folder or is a temporary folder itself.
  bool isChildInFilteredFolder(const std::string& childPath) const;

 private:
  const MacFSFolder* parent_;
  std::string parentPath_;
  bool joinsPlainly_;  // false for the path "//", which a name after it would turn into a network name
  std::int64_t parentId_;
  std::vector<std::int64_t> childAncestorIds_;
  std::optional<bool> childrenInFilteredFolder_;  // empty where the answer depends on the child
};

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
  // The same record built into `metadata`, a default-constructed record.
  void buildNodeMetadataAtLastConsistentState(NodeMetadata& metadata, const MacFSNode& node) const;
  // For a listing of the children the sync application synchronises: false for a child that
  // isNodeSyncable rejects; else the child's record at the last consistent state is built
  // straight into a new record at the end of `records`. A child `siblings` covers takes the part
  // it shares with its siblings from there; the record is the same either way.
  bool appendSyncableChildNodeMetadata(std::vector<NodeMetadata>& records, const MacFSNode& child,
                                       const FleSiblings& siblings) const;
  // The same for a child the caller's isNodeSyncable accepted already.
  void appendAcceptedChildNodeMetadata(std::vector<NodeMetadata>& records, const MacFSNode& child,
                                       const FleSiblings& siblings) const;
  // The same record built into `metadata`, a record with every field at its default (a
  // default-constructed record, or one assigned from one, which keeps the room of its texts).
  void buildAcceptedChildNodeMetadata(NodeMetadata& metadata, const MacFSNode& child,
                                      const FleSiblings& siblings) const;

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

  // Build the records of getNodeMetadataFromFsFile and getNodeMetadataFromFsFolder into
  // `metadata`, a default-constructed record. `siblings`, when given, covers the node, which then
  // takes the part it shares with its siblings from there. `nameKnownSyncable`: isNodeSyncable
  // accepted the file, so its own name is known not to be ignorable.
  static void buildNodeMetadataFromFsFile(NodeMetadata& metadata, const MacFSFile& file,
                                          unsigned long long size, const FleSiblings* siblings,
                                          bool nameKnownSyncable);
  static void buildNodeMetadataFromFsFolder(NodeMetadata& metadata, const MacFSFolder& folder,
                                            const FleSiblings* siblings);

 private:
  void buildNodeMetadataAtLastConsistentState(NodeMetadata& metadata, const MacFSNode& node,
                                              const FleSiblings* siblings, bool nameKnownSyncable) const;

  std::shared_ptr<MacCounterMaintainer> counterMaintainer_;
  FpeCache& cache_;
};

}  // namespace kiv
