/*
 * Turns Thrift node and event records into one-line log texts, with sizes written by prettySize.
 * The event form calls the node and list forms for its nested records, and the __isset flags
 * decide whether an optional field has a value to show.
 */
#include "tarnel/wire/fmtthrift.h"

#include <sstream>

#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/runtime/fmt.h"

namespace kiv::fmt {
namespace {

constexpr const char* kNull = "<null>";

}  // namespace

std::string thriftLog(const NodeMetadata& node, bool emptyNodeForm) {
  std::ostringstream out;
  out << "NodeMetadata(";
  // Both conditions count: without emptyNodeForm, a node with inode id 0 is written out in full.
  if (emptyNodeForm && node.inodeId == 0) {
    out << "Empty";
  } else {
    out << "name=" << node.name << ", vpath: " << node.vpath << ", type: " << to_string(node.type)
        << ", inodeId: " << node.inodeId << ", parentInodeId: " << node.parentId
        << ", size: " << prettySize(static_cast<std::int64_t>(node.size))
        << ", createdAtTimestamp: " << node.createdAtTimestamp
        << ", modifiedAtTimestamp: " << node.modifiedAtTimestamp << ", isLocked: " << node.isLocked;
    // An unset checksum or sendsFLE is dropped together with its label, unlike unset event fields,
    // which keep the label and show kNull.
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
  out << ", oldNode: " << (event.__isset.oldNode ? thriftLog(event.oldNode, true) : kNull);
  out << ", newNode: " << (event.__isset.newNode ? thriftLog(event.newNode, true) : kNull);
  out << ", isTopDownDelete: " << (event.isTopDownDelete ? 1 : 0);
  // A list that is set but empty gives "[]", which differs from the null marker of an unset one.
  out << ", topDownDeleteChildren: "
      << (event.__isset.topDownDeleteChildren ? thriftLog(event.topDownDeleteChildren) : kNull) << ")";
  return out.str();
}

}  // namespace kiv::fmt
