// Short texts of byte counts, node metadata and file-level events for the engine's log
// records. Stateless; any thread may call them.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnel/util/inodeid.h"

namespace kiv {

class NodeMetadata;
class FileLevelEvent;

namespace fmt {

// "1536 [1.500KB]": the count, then its size in the largest unit (TB, GB, MB, KB) that fits;
// below 1024 the count alone. A negative count takes the unit of its magnitude:
// "-1536 [-1.500KB]".
std::string prettySize(std::uint64_t bytes);
std::string prettySize(std::int64_t bytes);

// Any other integer type picks the form of its signedness instead of being ambiguous.
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string prettySize(T bytes) {
  if constexpr (std::is_signed_v<T>) {
    return prettySize(static_cast<std::int64_t>(bytes));
  } else {
    return prettySize(static_cast<std::uint64_t>(bytes));
  }
}

// "NodeMetadata(name=..., vpath: ..., type: ..., inodeId: ..., ...)"; with `emptyNodeForm`, a
// record whose inode id is 0 is written "NodeMetadata(Empty)".
std::string thriftLog(const NodeMetadata& node, bool emptyNodeForm = false);

// "FileLevelEvent(eventId: ..., oldNode: ..., newNode: ..., isTopDownDelete: 1|0,
// topDownDeleteChildren: [...])"; unset fields are "<null>", the process name is left out.
std::string thriftLog(const FileLevelEvent& event);

// "[" + the node texts separated by ", " + "]".
std::string thriftLog(const std::vector<NodeMetadata>& nodes);

// The text of fmt::log(node) (tarnel/util/fmtnode.h) from the node's inode id and path inside
// the drive.
std::string nodeLogText(InodeId inodeId, const boost::filesystem::path& localPath);

}  // namespace fmt
}  // namespace kiv
