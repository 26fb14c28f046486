// The rules that decide from names and paths alone (plus a node's extended attributes and
// symlink mark) whether an item is synchronised as an ordinary item: ignorable names,
// filtered folders, unsupported items and online documents. Every part of the engine that
// decides whether a node is reported to the sync application asks these, never the lists.
// Callable from any thread without a lock.
#pragma once

#include <boost/filesystem/path.hpp>

#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

struct PlatformSpecificData {
  const XattrMap& xattrs;
  bool isSymlink;
};

// `name` is one name (a node's name or a path's last component), never a path.
// Temporary folders, hidden, system, temporary and link files, aliases and symbolic links.
bool isIgnorable(const boost::filesystem::path& name, bool isFile,
                 const PlatformSpecificData& platformSpecificData);
// Folders are judged by the unsupported-name patterns only.
bool isUnsupportedItem(const boost::filesystem::path& name, bool isFile);
bool isOnlineFile(const boost::filesystem::path& name);
// Matched anywhere in the name: the patterns are not anchored.
bool isTemporaryFolder(const boost::filesystem::path& name);
// Finder's alias files, recognised by the type and creator in "com.apple.FinderInfo".
bool isAliasFile(const XattrMap& xattrs);

// `path` is a local path as BaseFSNode::getLocalPath gives it. True below (or at) the
// top-level .TemporaryItems folder, and below a temporary folder; the item itself is not
// tested as a temporary folder.
bool isInFilteredFolder(const boost::filesystem::path& path);

bool isTopLevelTemporaryItemsFolder(const MacFSNode& node);
// The node's own verdict; its ancestors are not looked at.
bool isNodeSyncable(const MacFSNode& node);

}  // namespace kiv
