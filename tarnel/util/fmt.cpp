/*
 * Builds log texts by appending fields in a fixed order. An event's text is made from node texts,
 * and a node's size goes through the signed prettySize, which like the unsigned one hands its
 * digits and magnitude to a shared helper that picks the unit. Fields whose Thrift __isset flag is
 * checked are either left out, in nodes, or written as a null marker, in events.
 */
#include "tarnel/util/fmt.h"

#include <boost/filesystem/path.hpp>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "nodemetadata_types.h"
#include "shared_types.h"
#include "sync_types.h"

namespace kiv::fmt {
namespace {

struct Unit {
  std::uint64_t factor;
  const char* name;
};

// Must stay in descending order: sizeText takes the first factor that is not above the magnitude.
constexpr Unit kUnits[] = {
    {1099511627776ULL, "TB"},
    {1073741824ULL, "GB"},
    {1048576ULL, "MB"},
    {1024ULL, "KB"},
};

// The digits already carry their sign, while the magnitude has none, so the scaled part gets its
// sign from `negative`. The unit is chosen before rounding: 1048575 is below the MB factor and
// gives "1048575 [1023.999KB]".
std::string sizeText(const std::string& digits, std::uint64_t magnitude, bool negative) {
  for (const Unit& unit : kUnits) {
    if (unit.factor <= magnitude) {
      // Ample room: the largest magnitude, just under 2^64, scales to about 16777216.000 in TB.
      char scaled[64];
      std::snprintf(scaled, sizeof scaled, "%s%.3f", negative ? "-" : "",
                    static_cast<double>(magnitude) / static_cast<double>(unit.factor));
      return digits + " [" + scaled + unit.name + "]";
    }
  }
  return digits;
}

constexpr const char* kNull = "<null>";

}  // namespace

std::string prettySize(std::uint64_t bytes) {
  return sizeText(std::to_string(bytes), bytes, false);
}

std::string prettySize(std::int64_t bytes) {
  // The magnitude is taken in unsigned arithmetic, so that the smallest value does not overflow.
  const std::uint64_t magnitude = bytes < 0
                                      ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(bytes)
                                      : static_cast<std::uint64_t>(bytes);
  // The smallest value has magnitude 2^63 and gives "-9223372036854775808 [-8388608.000TB]".
  return sizeText(std::to_string(bytes), magnitude, bytes < 0);
}

std::string thriftLog(const NodeMetadata& node, bool emptyNodeForm) {
  std::ostringstream out;
  out << "NodeMetadata(";
  if (emptyNodeForm && node.inodeId == 0) {
    out << "Empty";
  } else {
    out << "name=" << node.name << ", vpath: " << node.vpath << ", type: " << to_string(node.type)
        << ", inodeId: " << node.inodeId << ", parentInodeId: " << node.parentId
        << ", size: " << prettySize(static_cast<std::int64_t>(node.size))
        << ", createdAtTimestamp: " << node.createdAtTimestamp
        << ", modifiedAtTimestamp: " << node.modifiedAtTimestamp << ", isLocked: " << node.isLocked;
    if (node.__isset.checksum) {
      out << ", checksum: " << node.checksum;
    }
    if (node.__isset.sendsFLE) {
      out << ", sendsFLE: " << node.sendsFLE;
    }
  }
  out << ")";
  return out.str();
}

std::string thriftLog(const std::vector<NodeMetadata>& nodes) {
  std::string text = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    // List entries use the empty form, so a node with inode id 0 still holds its place as
    // "NodeMetadata(Empty)".
    text += thriftLog(nodes[i], true);
  }
  return text + "]";
}

std::string thriftLog(const FileLevelEvent& event) {
  std::ostringstream out;
  out << "FileLevelEvent(eventId: ";
  if (event.__isset.eventId) {
    out << event.eventId;
  } else {
    out << kNull;
  }
  // An unset node becomes the null marker, whereas a set node with inode id 0 becomes
  // "NodeMetadata(Empty)", so the log tells the two apart.
  out << ", oldNode: " << (event.__isset.oldNode ? thriftLog(event.oldNode, true) : kNull);
  out << ", newNode: " << (event.__isset.newNode ? thriftLog(event.newNode, true) : kNull);
  out << ", isTopDownDelete: " << (event.isTopDownDelete ? 1 : 0);
  out << ", topDownDeleteChildren: "
      << (event.__isset.topDownDeleteChildren ? thriftLog(event.topDownDeleteChildren) : kNull) << ")";
  return out.str();
}

std::string nodeLogText(InodeId inodeId, const boost::filesystem::path& localPath) {
  std::ostringstream out;
  // Boost streams a path in double quotes, with & as the escape character, so spaces in it stay
  // readable.
  out << "inodeId: " << inodeId.get() << ", path: " << localPath;
  return out.str();
}

}  // namespace kiv::fmt
