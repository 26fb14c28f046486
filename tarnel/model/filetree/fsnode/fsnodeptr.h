// The engine's names for shared pointers to nodes, usable without the node classes' headers.
#pragma once

#include <memory>

namespace kiv {

class MacFSNode;
class MacFSFile;
class MacFSFolder;

using FSNodePtr = std::shared_ptr<MacFSNode>;
using FSNodeConstPtr = std::shared_ptr<const MacFSNode>;
using FSFilePtr = std::shared_ptr<MacFSFile>;
using FSFileConstPtr = std::shared_ptr<const MacFSFile>;
using FSFolderPtr = std::shared_ptr<MacFSFolder>;
using FSFolderConstPtr = std::shared_ptr<const MacFSFolder>;

}  // namespace kiv
