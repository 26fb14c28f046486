/*
 * Decides from an item's name, extended attributes, symlink state and place in the tree whether it
 * should be synced. Name checks run against pattern lists that are built once and then shared by
 * later calls. isNodeSyncable gathers the facts from a node and combines the top-level folder rule
 * with isIgnorable, while isInFilteredFolder answers a similar question from a path alone.
 */
#include "tarnel/filesystem/syncablenames.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <vector>

#include "shared_file_patterns_constants.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/patterncombiner.h"
#include "unsyncable_file_patterns_constants.h"

namespace kiv {
namespace {

constexpr const char* kFinderInfoXattr = "com.apple.FinderInfo";
constexpr const char* kTemporaryItemsFolderName = ".TemporaryItems";

// Each list is compiled once per process, on first use.
const std::vector<SearchPattern>& ignoreList() {
  // Building on first call, not at load time, avoids depending on the order in which globals of
  // different source files are constructed.
  static const std::vector<SearchPattern> list =
      buildSearchPatternsFromMap(g_unsyncable_file_patterns_constants.IGNORABLE_FILE_PATTERNS);
  return list;
}

const std::vector<SearchPattern>& unsupportedList() {
  static const std::vector<SearchPattern> list =
      buildSearchPatternsFromMap(g_unsyncable_file_patterns_constants.UNSUPPORTED_ITEM_PATTERNS);
  return list;
}

const std::vector<SearchPattern>& onlineFilePatterns() {
  static const std::vector<SearchPattern> list =
      buildSearchPatternsFromList(g_shared_file_patterns_constants.ONLINE_FILE_PATTERNS);
  return list;
}

const std::vector<SearchPattern>& temporaryFolderPatterns() {
  // Office's safe-save folders, browsers' download folders, and the folders of documents
  // being saved.
  static const std::vector<FileNamePattern> patterns = {
      makeFileNamePattern(".*[.](doc|docx|docm|xlsx|xlsm|pptx|pptm)?[.].{2}-.{8}-.{6}", false, false),
      makeFileNamePattern(".*[.]download", false, true),
      makeFileNamePattern("\\(A Document Being Saved By \\w.*\\)", false, true),
  };
  static const std::vector<SearchPattern> list = buildSearchPatternsFromList(patterns);
  return list;
}

bool isTemporaryItemsName(const boost::filesystem::path& name) {
  return boost::algorithm::iequals(name.native(), kTemporaryItemsFolderName);
}

}  // namespace

// Matches the name as a folder, hence the false. For example, "Report.docx.sb-1a2b3c4d-Ab12Cd"
// fits the first pattern: two characters, then eight, then six, separated by hyphens.
bool isTemporaryFolder(const boost::filesystem::path& name) {
  return matchPatterns(name, false, temporaryFolderPatterns());
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile,
                 const PlatformSpecificData& platformSpecificData) {
  if (!isFile && isTemporaryFolder(name)) {
    return true;
  }
  if (matchPatterns(name, isFile, ignoreList())) {
    return true;
  }
  return isAliasFile(platformSpecificData.xattrs) || platformSpecificData.isSymlink;
}

bool isUnsupportedItem(const boost::filesystem::path& name, bool isFile) {
  return matchPatterns(name, isFile, unsupportedList());
}

bool isOnlineFile(const boost::filesystem::path& name) {
  return matchPatterns(name, true, onlineFilePatterns());
}

bool isAliasFile(const XattrMap& xattrs) {
  auto finderInfo = xattrs.find(kFinderInfoXattr);
  // The size test keeps both eight-byte comparisons below inside the buffer; a shorter attribute
  // counts as not an alias.
  if (finderInfo == xattrs.end() || finderInfo->second.size() < 8) {
    return false;
  }
  const char* value = finderInfo->second.data();
  // Finder info starts with a four-byte type code followed by a four-byte creator code, so one
  // comparison covers both.
  return std::memcmp(value, "fdrpMACS", 8) == 0 || std::memcmp(value, "alisMACS", 8) == 0;
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  std::vector<boost::filesystem::path> components(path.begin(), path.end());
  std::size_t first = 0;
  // An absolute path yields "/" as its first component, which is skipped so that first points at
  // the top-level name. For "/" alone nothing is left and the result is false.
  if (!components.empty() && components.front() == "/") {
    first = 1;
  }
  if (first < components.size() && isTemporaryItemsName(components[first])) {
    return true;
  }
  // The last component is the item itself and is left out, since only its ancestors matter:
  // "/a.download/b" is filtered, "/a.download" is not. The top-level name check above does cover a
  // path with a single name.
  for (std::size_t i = first; i + 1 < components.size(); ++i) {
    if (isTemporaryFolder(components[i])) {
      return true;
    }
  }
  return false;
}

bool isTopLevelTemporaryItemsFolder(const MacFSNode& node) {
  if (!node.isFolder() || !isTemporaryItemsName(node.getName())) {
    return false;
  }
  // A node without a parent gives false instead of being dereferenced.
  FSFolderConstPtr parent = node.getParent();
  return parent && parent->isRootFolder();
}

bool isNodeSyncable(const MacFSNode& node) {
  if (isTopLevelTemporaryItemsFolder(node)) {
    return false;
  }
  return !isIgnorable(node.getName(), node.isFile(),
                      PlatformSpecificData{node.getXattrs(), node.getIsSymlinkNode()});
}

}  // namespace kiv
