// The entries of a folder's children set: an intrusive red-black-tree hook plus a shared
// pointer to the child, ordered by the child's name compared case-insensitively.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/intrusive/set.hpp>
#include <string_view>

#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

// Names compare as UTF-8 text ignoring letter case, literally with respect to Unicode
// composition: -1, 0 or 1.
int compareNodeNames(const boost::filesystem::path& a, const boost::filesystem::path& b);

int compareNodeNames(std::string_view a, std::string_view b);

struct FSNodeNameLess {
  bool operator()(std::string_view a, std::string_view b) const { return compareNodeNames(a, b) < 0; }
};

// The hook keeps the tree colour in a pointer's spare bit: one entry per node of the drive.
// In pooled memory, like the nodes themselves.
struct FSNodeWrapper final : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<true>> {
  explicit FSNodeWrapper(FSNodePtr child) : node(std::move(child)) {}
  FSNodePtr node;

  static void* operator new(std::size_t size) { return util::poolNew(size); }
  static void operator delete(void* entry, std::size_t size) noexcept { util::poolDelete(entry, size); }
};

// The key of an entry is the child's current name: a child must leave the set before it is
// renamed.
struct FSNodeWrapperKey {
  using type = std::string_view;
  type operator()(const FSNodeWrapper& entry) const { return entry.node->getNameView(); }
};

using FSNodeWrapperSet =
    boost::intrusive::set<FSNodeWrapper, boost::intrusive::key_of_value<FSNodeWrapperKey>,
                          boost::intrusive::compare<FSNodeNameLess>,
                          boost::intrusive::constant_time_size<true>>;

}  // namespace kiv
