// What few nodes of a drive have: the path kept while a node is deleted, extended attributes and a
// legacy package root. A node holds them in one allocation made when the first of them is set, so
// that the others, nearly all of a drive, pay one pointer instead of their empty values.
#pragma once

#include <boost/filesystem/path.hpp>
#include <map>
#include <string>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

using XattrMap = std::map<std::string, std::string>;

struct NodeRareAttributes {
  boost::filesystem::path pathAtDeletion;
  XattrMap xattrs;
  InodeId legacyPackageRoot;

  bool holdsNothing() const {
    return pathAtDeletion.empty() && xattrs.empty() && legacyPackageRoot == InodeId();
  }
};

}  // namespace kiv
