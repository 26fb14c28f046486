/*
 * Passes the database's requests on to functions that need no object: node metadata and events are
 * built by BaseFleFactory, and BaseFleSender decides which paths are ignored.
 */
#include "tarnel/fpe/startup/fpedatabaseflefactory.h"

#include "sync_types.h"
#include "tarnel/fpe/filelevelevent/baseflefactory.h"
#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"
#include "tarnel/model/syncablenames.h"

namespace kiv {

// The class name in the call is essential: without it the call would find this override again and
// recurse without end.
NodeMetadata FpeDatabaseFleFactory::getNodeMetadata(const MacFSNode& node, std::uint64_t size) const {
  return BaseFleFactory::getNodeMetadata(node, size);
}

NodeMetadata FpeDatabaseFleFactory::getEmptyNodeMetadata() const {
  return BaseFleFactory::getEmptyNodeMetadata();
}

FileLevelEvent FpeDatabaseFleFactory::manufactureFle(const std::shared_ptr<unsigned long long>& id,
                                                     const NodeMetadata& oldMetadata,
                                                     const NodeMetadata& newMetadata) const {
  return BaseFleFactory::manufactureFle(id, oldMetadata, newMetadata);
}

// Using the sender's own test keeps the database and the sender agreed on which paths make no
// event.
bool FpeDatabaseFleFactory::isFleIgnorable(const boost::filesystem::path& path, bool isFile,
                                           const PlatformSpecificData& platformSpecificData) const {
  return BaseFleSender::isFleIgnorable(path, isFile, platformSpecificData);
}

}  // namespace kiv
