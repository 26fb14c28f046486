// The event factory the engine gives its database: the static builders of the file-level event
// factory and the sender's ignorability test, usable before the cache and the tree exist.
#pragma once

#include "tarnel/database/databaseflefactory.h"

namespace kiv {

// Stateless; callable from any thread that may read the nodes it is given.
class FpeDatabaseFleFactory : public DatabaseFleFactory {
 public:
  NodeMetadata getNodeMetadata(const MacFSNode& node, std::uint64_t size) const override;
  NodeMetadata getEmptyNodeMetadata() const override;
  FileLevelEvent manufactureFle(const std::shared_ptr<unsigned long long>& id,
                                const NodeMetadata& oldMetadata,
                                const NodeMetadata& newMetadata) const override;
  bool isFleIgnorable(const boost::filesystem::path& path, bool isFile,
                      const PlatformSpecificData& platformSpecificData) const override;
};

}  // namespace kiv
