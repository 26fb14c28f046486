#include "tarnel/model/syncablenames.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared_file_patterns_constants.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/patterncombiner.h"
#include "unsyncable_file_patterns_constants.h"

namespace kiv {
namespace {

constexpr const char* kFinderInfoXattr = "com.apple.FinderInfo";
constexpr const char* kTemporaryItemsFolderName = ".TemporaryItems";

// Each list is compiled once per process, on first use.
const std::vector<SearchPattern>& ignoreList() {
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

bool isTemporaryItemsName(std::string_view name) {
  return boost::algorithm::iequals(name, std::string_view(kTemporaryItemsFolderName));
}

bool isTemporaryFolderName(std::string_view name) {
  return matchPatternsInText(name, false, temporaryFolderPatterns());
}

// A path of the usual form: "/" and names, each name after one "/", none empty. Its components
// are the names with the leading "/", just as the path's own iteration gives them.
bool isPlainAbsolutePath(std::string_view text) {
  return text.size() > 1 && text.front() == '/' && text.back() != '/' &&
         text.find("//") == std::string_view::npos;
}

// `parent` is a plain absolute path of at least one name: below the top-level .TemporaryItems
// folder or a temporary folder. Siblings share their parent, so each thread keeps the verdict on
// the last parent it asked about.
bool isFilteredParent(std::string_view parent) {
  thread_local std::string lastParent;
  thread_local bool lastVerdict = false;
  if (!lastParent.empty() && parent == lastParent) {
    return lastVerdict;
  }
  std::size_t start = 1;
  std::size_t slash = parent.find('/', start);
  bool verdict = isTemporaryItemsName(parent.substr(start, slash - start));
  while (!verdict) {
    verdict = isTemporaryFolderName(parent.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
    slash = parent.find('/', start);
  }
  lastParent.assign(parent);
  lastVerdict = verdict;
  return verdict;
}

}  // namespace

bool isTemporaryFolder(const boost::filesystem::path& name) {
  return isTemporaryFolderName(name.native());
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
  if (xattrs.empty()) {
    return false;  // most nodes: spares building the key
  }
  static const std::string key(kFinderInfoXattr);
  auto finderInfo = xattrs.find(key);
  if (finderInfo == xattrs.end() || finderInfo->second.size() < 8) {
    return false;
  }
  const char* value = finderInfo->second.data();
  return std::memcmp(value, "fdrpMACS", 8) == 0 || std::memcmp(value, "alisMACS", 8) == 0;
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  const std::string_view text = path.native();
  if (isPlainAbsolutePath(text)) {
    const std::size_t lastSlash = text.rfind('/');
    if (lastSlash == 0) {
      return isTemporaryItemsName(text.substr(1));
    }
    return isFilteredParent(text.substr(0, lastSlash));
  }
  // One pass over the components, each judged once the next one shows it is not the last.
  auto component = path.begin();
  const auto end = path.end();
  if (component != end && *component == "/") {
    ++component;
  }
  if (component != end && isTemporaryItemsName(component->native())) {
    return true;
  }
  while (component != end) {
    auto next = component;
    ++next;
    if (next == end) {
      break;
    }
    if (isTemporaryFolderName(component->native())) {
      return true;
    }
    component = next;
  }
  return false;
}

bool isTopLevelTemporaryItemsFolder(const MacFSNode& node) {
  if (!node.isFolder() || !isTemporaryItemsName(node.getName().native())) {
    return false;
  }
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
