// What the database needs of the managers' file-level event factory and sender to report the
// repairs of the start-up load: a node's record at a given size, the empty record, an event
// built from two records, and the test whether a path's events are ignored. The database lies
// below the managers, so it sees them only through this.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>

namespace kiv {

class FileLevelEvent;
class MacFSNode;
class NodeMetadata;
struct PlatformSpecificData;

// Implementations hold no state of the engine's model: the start-up load uses one before the
// cache and the tree exist. Callable from any thread that may read the nodes it is given.
class DatabaseFleFactory {
 public:
  virtual ~DatabaseFleFactory() = default;

  // A file with `size`; a folder ignores it.
  virtual NodeMetadata getNodeMetadata(const MacFSNode& node, std::uint64_t size) const = 0;
  virtual NodeMetadata getEmptyNodeMetadata() const = 0;
  // Both sides set; the id only when `id` points to one.
  virtual FileLevelEvent manufactureFle(const std::shared_ptr<unsigned long long>& id,
                                        const NodeMetadata& oldMetadata,
                                        const NodeMetadata& newMetadata) const = 0;
  virtual bool isFleIgnorable(const boost::filesystem::path& path, bool isFile,
                              const PlatformSpecificData& platformSpecificData) const = 0;
};

}  // namespace kiv
