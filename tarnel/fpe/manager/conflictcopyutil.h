// Names for conflict copies: the item's base name with a parenthesised suffix (and a number when
// the plain one is taken) and the file's extension kept, counted up until no sibling uses it.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"

namespace kiv {

class MacFSFolder;
class MacFSNode;

// The parts of a name as the conflict naming sees them.
struct ConflictName {
  // The name before the conflict marker, or before the extension.
  std::string base;
  // A file's extension with its dot, or everything after the closing parenthesis of a name
  // that already carries the marker; absent for a folder without the marker.
  std::optional<boost::filesystem::path> extension;
  // The name already holds " (" + suffix.
  bool hasConflictMarker = false;
  std::optional<std::uint64_t> number;

  bool operator==(const ConflictName&) const = default;
};

// Stateless. The operations that read a folder's children need the engine-wide mutex held.
class ConflictCopyUtil {
 public:
  // Answers whether the sibling that already carries a candidate name may be taken over.
  using AcceptExisting = std::function<bool(const MacFSNode&)>;
  // The chosen name and the number it carries, if any.
  using NameAndSuffixNo = std::pair<boost::filesystem::path, std::optional<std::uint64_t>>;

  // A marked name whose parenthesised part is not " " followed by a decimal number has no
  // number, so that its next copy is numbered 2 instead of failing.
  static ConflictName decomposeName(const boost::filesystem::path& name, bool isFile,
                                    const std::string& suffix);
  static std::string composeConflictName(const std::string& base,
                                         const std::optional<boost::filesystem::path>& extension,
                                         const std::string& suffix,
                                         const std::optional<std::uint64_t>& number);
  // The child whose name equals `name` ignoring case, or null.
  static FSNodePtr getConflictNodeAtTargetPath(const MacFSFolder& folder,
                                               const boost::filesystem::path& name);

  // The first candidate that no child of `parent` holds, or whose holder `acceptExisting`
  // accepts (an empty predicate accepts none). Throws the tree's name-not-valid error when the
  // suffix would not make a valid name (it holds "/" or NUL); nothing is chosen then.
  static NameAndSuffixNo getConflictNodeNameAndSuffixNo(const boost::filesystem::path& name,
                                                        const MacFSFolder& parent, bool isFile,
                                                        const std::string& suffix,
                                                        const AcceptExisting& acceptExisting);
  static boost::filesystem::path getConflictNodeName(const boost::filesystem::path& name,
                                                     const MacFSFolder& parent, bool isFile,
                                                     const std::string& suffix,
                                                     const AcceptExisting& acceptExisting);
  // The name, folder and kind come from the node; NodeNotFoundException for a node without a
  // parent (the root, or a node already unlinked).
  static NameAndSuffixNo getConflictNodeNameAndSuffixNo(const MacFSNode& node, const std::string& suffix,
                                                        const AcceptExisting& acceptExisting);
  static boost::filesystem::path getConflictNodeName(const MacFSNode& node, const std::string& suffix,
                                                     const AcceptExisting& acceptExisting);
};

}  // namespace kiv
