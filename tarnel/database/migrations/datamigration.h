// The frame that the schema steps which rewrite data by name share: node paths read from the
// database, file-level-event rows written straight into `fles`, and the pattern machinery with
// which each step judges names by its own frozen copy of the name rules of its time. Nothing
// here follows the live name rules: a step must keep giving the answers it gave when it was
// written, whatever the engine's rules become.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"
#include "tarnel/model/patterncombiner.h"

namespace kiv::io::sqlite {
class stmt;
}

namespace kiv::datamigration {

// ---- Node paths and subtrees -------------------------------------------------------------

// The names of the node and of its ancestors, top-most first, without a leading separator;
// the walk ends at the first inode without a row. A parent chain that loops throws
// DatabaseCorruptException instead of walking forever.
boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);

// "/" followed by the path of the parent and the name: the node's path inside the drive.
boost::filesystem::path nodePath(io::sqlite::db& db, std::uint64_t parentInodeId, const std::string& name);

// The given inode first, then every node below it, breadth first. A node met twice means that
// the folder lies below itself: DatabaseCorruptException.
std::vector<std::uint64_t> getNodeListWithDescendants(io::sqlite::db& db, std::uint64_t inodeId);

// The `size` of the node's cache entry, 0 without one.
std::uint64_t cachedSize(io::sqlite::db& db, std::uint64_t inodeId);

// ---- File-level-event rows ----------------------------------------------------------------

// One side of a stored event; a default side is the empty record (empty texts and zeros).
struct FleSide {
  std::string name;
  std::string vpath;
  std::int64_t type = 0;  // 0 for a file, 1 for a folder
  std::uint64_t id = 0;
  std::uint64_t parentId = 0;
  std::uint64_t size = 0;
  std::uint64_t createdTimestamp = 0;
  std::uint64_t modifiedTimestamp = 0;
};

// Stores one event under the id held by the counter "nextFileLevelEventId" and advances the
// counter by one; `creationLine` is logged with the id. Without the counter row nothing is
// stored and false is returned.
bool storeFle(io::sqlite::db& db, const char* creationLine, const FleSide& oldSide, const FleSide& newSide);

// The delete event of one node as the temporary-name steps write it: nothing for a node whose
// row has gone, nothing when `isFiltered(path, isFile, statement)` holds; otherwise the node as
// stored on the old side and the empty record on the new one. `statement` is on the node's row
// of "SELECT isFile, parentInodeId, name, createdAtTimestamp, modifiedAtTimestamp, xattrs".
using NodeFilter =
    std::function<bool(const boost::filesystem::path& path, bool isFile, io::sqlite::stmt& statement)>;
void createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId, const NodeFilter& isFiltered);

// For each selected folder in ascending order, calls `visit` for the folder and every node below
// it, from the back of the breadth-first list to its front (deepest first, the folder last),
// each node once per call.
void visitSubtreesDeepestFirst(io::sqlite::db& db, const std::set<std::uint64_t>& folders,
                               const std::function<void(std::uint64_t inodeId)>& visit);

// ---- Pattern machinery -------------------------------------------------------------------

// The patterns, their joined expressions and the search through them are the engine's own
// (tarnel/model/patterncombiner.h): they judge by whatever expressions they are given, and the
// frozen lists below give them each step's.
using ::kiv::buildSearchPatternsFromList;
using ::kiv::buildSearchPatternsFromMap;
using ::kiv::FileNamePattern;
using ::kiv::makeFileNamePattern;
using ::kiv::matchPatterns;
using ::kiv::PatternCombiner;
using ::kiv::SearchPattern;

// One expression per pattern, compiled alone; the answers equal those of the joined form.
template <class ReasonMap>
std::vector<SearchPattern> buildOnePatternPerEntry(const ReasonMap& map) {
  std::vector<SearchPattern> list;
  for (const auto& reasonAndList : map) {
    for (const auto& pattern : reasonAndList.second) {
      PatternCombiner single(pattern.caseSensitive, pattern.filterFilesOnly);
      single.add(pattern);
      single.combine(list);
    }
  }
  return list;
}

// Whether the whole name matches `expression`.
bool matchesWholeName(const boost::filesystem::path& name, const boost::regex& expression);

// Whether the name ends in the fixed tail of the office temporary-folder names,
// ".??-????????-??????": a name without it cannot match any of their whole-name expressions.
bool hasOfficeTemporaryTail(const std::string& name);

// Finder's alias files: "com.apple.FinderInfo" starting with "fdrpMACS" or "alisMACS".
bool isAliasFile(const XattrMap& xattrs);

// Whether the path's first component after "/" is ".TemporaryItems", ignoring ASCII case.
bool isBelowTopLevelTemporaryItems(const boost::filesystem::path& path);
bool isTemporaryItemsName(const std::string& name);

// Whether a component from the top-level one up to but not including the last passes `test`.
bool hasComponentAboveItem(const boost::filesystem::path& path,
                           const std::function<bool(const boost::filesystem::path&)>& test);

// ---- The shape of the pattern constants ---------------------------------------------------

enum class IgnorableReasons : std::int32_t { HIDDEN = 0, SYSTEM_FILE = 1, TEMPORARY = 2, LINK_OR_ALIAS = 3 };
enum class UnsupportedReasons : std::int32_t {
  UNSUPPORTED_NAME = 0,
  WEB_ONLY = 1,
  UNSUPPORTED_FILE_TYPE = 2
};

using PatternList = std::vector<FileNamePattern>;

// The nine members of the unsyncable-pattern constants; each map value is a copy of the list
// of the same reason.
struct UnsyncableFilePatterns {
  UnsyncableFilePatterns(PatternList hidden, PatternList system, PatternList temporary,
                         PatternList linkOrAlias, PatternList unsupportedName, PatternList webOnly,
                         PatternList unsupportedFileType);

  PatternList HIDDEN_FILE_PATTERNS;
  PatternList SYSTEM_FILE_PATTERNS;
  PatternList TEMPORARY_FILE_PATTERNS;
  PatternList LINK_OR_ALIAS_FILE_PATTERNS;
  std::map<IgnorableReasons, PatternList> IGNORABLE_FILE_PATTERNS;
  PatternList UNSUPPORTED_NAME_PATTERNS;
  PatternList WEB_ONLY_FILE_PATTERNS;
  PatternList UNSUPPORTED_FILE_TYPE_PATTERNS;
  std::map<UnsupportedReasons, PatternList> UNSUPPORTED_ITEM_PATTERNS;
};

// ---- One step's frozen rules ----------------------------------------------------------------

// The name judgement of one step, built from the step's own constants and temporary-folder test,
// so that each step keeps only its frozen data and its `old` predicates forward here.
class FrozenNameRules {
 public:
  // How the step joined its ignorable patterns: by kind into at most four expressions, or one
  // expression per entry. Both give the same answers.
  enum class PatternForm { Joined, OnePerEntry };
  using NameTest = bool (*)(const boost::filesystem::path& name);

  // `constants` must outlive the rules; only its ignorable groups are read, on first use.
  // A null `isTemporaryFolder` stands for rules that knew no temporary folders but a top-level
  // ".TemporaryItems".
  FrozenNameRules(const UnsyncableFilePatterns& constants, NameTest isTemporaryFolder,
                  PatternForm form = PatternForm::Joined)
      : constants_(constants), isTemporaryFolder_(isTemporaryFolder), form_(form) {}
  FrozenNameRules(const FrozenNameRules&) = delete;
  FrozenNameRules& operator=(const FrozenNameRules&) = delete;

  // A folder that passes the temporary-folder test, a name that one of the ignorable patterns
  // finds, an alias file, and with the symlink flag a symbolic link.
  bool isIgnorable(const boost::filesystem::path& name, bool isFile, const OldPlatformData& data) const;
  bool isIgnorable(const boost::filesystem::path& name, bool isFile,
                   const OldPlatformDataWithSymlink& data) const;

  // Below a top-level ".TemporaryItems", or below a folder that passes the temporary-folder test.
  bool isInFilteredFolder(const boost::filesystem::path& path) const;
  bool isTemporaryFolderName(const boost::filesystem::path& name) const {
    return isTemporaryFolder_ != nullptr && isTemporaryFolder_(name);
  }

 private:
  bool isIgnorableName(const boost::filesystem::path& name, bool isFile) const;
  const std::vector<SearchPattern>& ignoreList() const;

  const UnsyncableFilePatterns& constants_;
  const NameTest isTemporaryFolder_;
  const PatternForm form_;
  mutable std::once_flag ignoreListBuilt_;
  mutable std::vector<SearchPattern> ignoreList_;
};

// The steps that report the temporary folders of office documents as deleted: every folder whose
// name is LIKE one of `nameLikes` (SQL patterns), with each node below it, deepest first, gets
// the delete event of createDeleteFleForNode unless `rules` ignore the node's name or filter the
// folder it lies in.
void reportFoldersNamedLikeAsDeleted(io::sqlite::db& db, std::initializer_list<std::string_view> nameLikes,
                                     const FrozenNameRules& rules);

// A step's pass over every node: the node path ("/", the parent's path, the name) and the
// filtered-folder verdict of the step's rules, with each folder's path
// and verdict worked out once, when its first child is judged, instead of once per node. Only
// the node's own name is left to test per node. Names holding a separator (which the path
// splits) are judged on their whole path, exactly as the rules judge any path.
class FolderVerdicts {
 public:
  FolderVerdicts(io::sqlite::db& db, const FrozenNameRules& rules);
  ~FolderVerdicts();
  FolderVerdicts(const FolderVerdicts&) = delete;
  FolderVerdicts& operator=(const FolderVerdicts&) = delete;

  struct Verdict {
    boost::filesystem::path name;  // the last component of the node path
    bool inFilteredFolder;
  };
  // The node of parent `parentInodeId` named `name`. A parent chain that loops throws
  // DatabaseCorruptException, as getPath does.
  Verdict judge(std::uint64_t parentInodeId, const std::string& name);
  // The node path itself, for the steps that record it.
  boost::filesystem::path nodePath(std::uint64_t parentInodeId, const std::string& name);

 private:
  struct Folder {
    boost::filesystem::path path;  // getPath of the folder
    // Every name of the chain is free of separators, so that the node path's components are
    // "/", the chain's non-empty names and the node's name.
    bool plain = true;
    bool hasComponents = false;  // the chain has a non-empty name
    bool filteredBelow = false;  // what lies directly in the folder is in a filtered folder
  };
  const Folder& folder(std::uint64_t inodeId);

  const FrozenNameRules& rules_;
  std::unique_ptr<io::sqlite::stmt> select_;
  std::unordered_map<std::uint64_t, Folder> folders_;
};

// Lists that no step's rules ever changed, and the variants that did change, for the steps to
// assemble their own copies from. All are files-only and ignore case unless said.
namespace lists {
PatternList hidden();
// "^thumbs.db$", "^desktop.ini$", "^.DS_Store$" with unescaped dots, then the custom-icon file.
PatternList systemUnescapedDots();
// The same names with escaped dots.
PatternList system();
// ".*[.]tmp$", ".*[.]partial$", "^[0-9A-F]{8}$" (case-sensitive), "^[~].*", ".*[.]qbi$".
PatternList temporaryFirstFive();
PatternList linkOrAlias();
PatternList unsupportedName();  // files and folders
PatternList webOnly();
PatternList unsupportedFileType();
}  // namespace lists

// A step's constants: its own system, temporary and web-only lists beside the lists that no
// step's rules ever changed.
UnsyncableFilePatterns frozenConstants(PatternList system, PatternList temporary, PatternList webOnly);
// The same with the web-only list that no step changed (lists::webOnly()).
UnsyncableFilePatterns frozenConstants(PatternList system, PatternList temporary);

}  // namespace kiv::datamigration
