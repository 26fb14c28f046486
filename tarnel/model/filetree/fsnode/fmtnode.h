// The log text of a node of the file tree. Inline, so that the runtime library does not
// depend on the file tree's: only code that has nodes includes this header.
#pragma once

#include <string>

#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/runtime/fmt.h"

namespace kiv::fmt {

// "inodeId: 42, path: \"/a/b\"": the path quoted as boost.filesystem writes it ("&" escapes a
// double quote or an ampersand inside it).
inline std::string log(const BaseFSNode& node) {
  return nodeLogText(node.getInodeId(), node.getLocalPath());
}

}  // namespace kiv::fmt
