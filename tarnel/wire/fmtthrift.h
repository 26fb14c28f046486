// Short texts of the IPC records (node metadata, file-level events) for the engine's log
// records. Stateless; any thread may call them.
#pragma once

#include <string>
#include <vector>

namespace kiv {

class NodeMetadata;
class FileLevelEvent;

namespace fmt {

// "NodeMetadata(name=..., vpath: ..., type: ..., inodeId: ..., ...)"; with `emptyNodeForm`, a
// record whose inode id is 0 is written "NodeMetadata(Empty)".
std::string thriftLog(const NodeMetadata& node, bool emptyNodeForm = false);

// "FileLevelEvent(eventId: ..., oldNode: ..., newNode: ..., isTopDownDelete: 1|0,
// topDownDeleteChildren: [...])"; unset fields are "<null>", the process name is left out.
std::string thriftLog(const FileLevelEvent& event);

// "[" + the node texts separated by ", " + "]".
std::string thriftLog(const std::vector<NodeMetadata>& nodes);

}  // namespace fmt
}  // namespace kiv
