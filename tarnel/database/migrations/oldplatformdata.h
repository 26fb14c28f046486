// What the frozen name rules of the data-rewriting schema steps know of a node besides its name,
// kept apart from the rules themselves so that the step headers stay light.
#pragma once

#include <map>
#include <string>

namespace kiv::datamigration {

using XattrMap = std::map<std::string, std::string>;

// The node's extended attributes alone: the rules of the older steps had no symlink test.
struct OldPlatformData {
  const XattrMap& xattrs;
};

// The extended attributes and whether the node is a symbolic link, which is then ignorable.
struct OldPlatformDataWithSymlink {
  const XattrMap& xattrs;
  bool isSymlink;
};

}  // namespace kiv::datamigration
