/*
 * Gives the schema steps their shared tools for walking the node tree, judging names by fixed
 * rules and writing delete events. reportFoldersNamedLikeAsDeleted ties most of it together: it
 * selects folders by name, visitSubtreesDeepestFirst lists what lies below them, and
 * createDeleteFleForNode filters each node through FrozenNameRules and stores its event with
 * storeFle. FolderVerdicts answers the filtered-folder question for a pass over many nodes by
 * remembering each folder's result. State lives in the database, in the pattern list that
 * FrozenNameRules builds once, and in the folder cache.
 */
#include "tarnel/database/migrations/datamigration.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "shared/logging/log.h"
#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv::datamigration {

namespace {

[[noreturn]] void throwLoop(std::uint64_t inodeId, const char* what) {
  KIV_THROW(DatabaseCorruptException() << exceptionExceptionMessage(what) << exceptionInodeIdObject(inodeId));
}

}  // namespace

// Walks upwards and puts each name in front of what it has: node 5 "b" under node 3 "a", whose
// parent 1 has no row, gives "b" and then "a/b". An inode without a row gives an empty path.
boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  boost::filesystem::path path;
  std::unordered_set<std::uint64_t> seen;
  io::sqlite::stmt select(db, "SELECT name, parentInodeId FROM fsnodes WHERE inodeId = ?");
  std::uint64_t current = inodeId;
  while (true) {
    // Checked before the query, so a node that is its own parent is caught on the second round.
    if (!seen.insert(current).second) {
      throwLoop(current, "The parent chain of a node loops");
    }
    select.reset();
    select.bind().int64(1, static_cast<std::int64_t>(current));
    if (!select.step()) {
      return path;
    }
    auto row = select.read();
    path = boost::filesystem::path(row.text(0)) / path;
    current = static_cast<std::uint64_t>(row.int64(1));
  }
}

boost::filesystem::path nodePath(io::sqlite::db& db, std::uint64_t parentInodeId, const std::string& name) {
  return boost::filesystem::path("/") / getPath(db, parentInodeId) / name;
}

// The list doubles as the work queue: if 1 holds 2 and 3, and 2 holds 4, it grows to 1, 2, 3, 4.
// The loop goes by index because push_back may reallocate and would invalidate iterators. The
// first inode is listed without checking that it has a row.
std::vector<std::uint64_t> getNodeListWithDescendants(io::sqlite::db& db, std::uint64_t inodeId) {
  std::vector<std::uint64_t> list{inodeId};
  std::unordered_set<std::uint64_t> listed{inodeId};
  io::sqlite::stmt children(db, "SELECT inodeId FROM fsnodes WHERE parentInodeId = ?");
  for (std::size_t i = 0; i < list.size(); ++i) {
    children.reset();
    children.bind().int64(1, static_cast<std::int64_t>(list[i]));
    while (children.step()) {
      const auto child = static_cast<std::uint64_t>(children.read().int64(0));
      // inodeId is the primary key, so a node has one parent and turns up under one folder only. A
      // repeat can therefore only be the starting inode, reached again from below.
      if (!listed.insert(child).second) {
        throwLoop(child, "A folder lies below itself");
      }
      list.push_back(child);
    }
  }
  return list;
}

std::uint64_t cachedSize(io::sqlite::db& db, std::uint64_t inodeId) {
  io::sqlite::stmt select(db, "SELECT size FROM cachefiles WHERE inodeId = ?");
  select.bind().int64(1, static_cast<std::int64_t>(inodeId));
  return select.step() ? static_cast<std::uint64_t>(select.read().int64(0)) : 0;
}

// Needs `fles` as step 8 leaves it: the table of step 7 has NOT NULL cloud-id columns that this
// insert does not fill. The counter advances only after the insert, so an exception before that
// leaves the id unused.
bool storeFle(io::sqlite::db& db, const char* creationLine, const FleSide& oldSide, const FleSide& newSide) {
  std::int64_t eventId = 0;
  {
    io::sqlite::stmt select(db, "SELECT value FROM counters WHERE key='nextFileLevelEventId'");
    if (!select.step()) {
      return false;
    }
    eventId = select.read().int64(0);
  }
  KIV_LOG_INFO << creationLine << eventId;

  io::sqlite::stmt insert(
      db,
      "INSERT INTO fles (eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
      "oldCreatedTimestamp, oldModifiedTimestamp, oldIsLocked, newName, newVPath, newType, newId, "
      "newParentId, newSize, newCreatedTimestamp, newModifiedTimestamp, newIsLocked) VALUES (?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto bind = insert.bind();
  bind.int64(1, eventId);
  // Each side takes nine parameters after the event id: 2 to 10 for the old one, 11 to 19 for the
  // new one.
  std::uint32_t first = 2;
  for (const FleSide* side : {&oldSide, &newSide}) {
    bind.text(first, side->name)
        .text(first + 1, side->vpath)
        .int64(first + 2, side->type)
        .int64(first + 3, static_cast<std::int64_t>(side->id))
        .int64(first + 4, static_cast<std::int64_t>(side->parentId))
        .int64(first + 5, static_cast<std::int64_t>(side->size))
        .int64(first + 6, static_cast<std::int64_t>(side->createdTimestamp))
        .int64(first + 7, static_cast<std::int64_t>(side->modifiedTimestamp))
        .int64(first + 8, 0);  // isLocked
    first += 9;
  }
  insert.step();

  db.exec("UPDATE counters SET value = value + 1 WHERE key='nextFileLevelEventId'");
  return true;
}

// Only writes an event; the node's own row stays in `fsnodes`.
void createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId, const NodeFilter& isFiltered) {
  KIV_LOG_INFO << "inodeId: " << inodeId;
  io::sqlite::stmt select(
      db,
      "SELECT isFile, parentInodeId, name, createdAtTimestamp, modifiedAtTimestamp, xattrs FROM "
      "fsnodes WHERE inodeId = ?");
  select.bind().int64(1, static_cast<std::int64_t>(inodeId));
  if (!select.step()) {
    return;
  }
  auto row = select.read();
  const bool isFile = row.int64(0) != 0;
  const auto parentInodeId = static_cast<std::uint64_t>(row.int64(1));
  const std::string name = row.text(2);
  KIV_LOG_INFO << "name: " << name;
  const boost::filesystem::path path = nodePath(db, parentInodeId, name);
  KIV_LOG_INFO << "path: \"" << path.string() << '"';
  // `select` must still stand on its row here, because the filter may read further columns from
  // it, such as the xattrs in column 5.
  if (isFiltered(path, isFile, select)) {
    return;
  }

  FleSide oldSide;
  oldSide.name = name;
  oldSide.vpath = path.string();
  oldSide.type = isFile ? 0 : 1;
  oldSide.id = inodeId;
  oldSide.parentId = parentInodeId;
  oldSide.size = cachedSize(db, inodeId);
  oldSide.createdTimestamp = static_cast<std::uint64_t>(row.int64(3));
  oldSide.modifiedTimestamp = static_cast<std::uint64_t>(row.int64(4));
  storeFle(db, "Creating DELETE FLE, eventId: ", oldSide, FleSide{});
}

// `handled` spans all folders, so nested selections do not repeat nodes. With folders 2 and 5,
// where 5 lies below 2, the pass for 2 already visits 5 and its subtree, and the pass for 5 finds
// nothing left. If 2 lies below 5, its subtree is simply done first; children still precede their
// parents.
void visitSubtreesDeepestFirst(io::sqlite::db& db, const std::set<std::uint64_t>& folders,
                               const std::function<void(std::uint64_t inodeId)>& visit) {
  std::unordered_set<std::uint64_t> handled;
  for (const std::uint64_t folder : folders) {
    const std::vector<std::uint64_t> subtree = getNodeListWithDescendants(db, folder);
    for (auto id = subtree.rbegin(); id != subtree.rend(); ++id) {
      if (handled.insert(*id).second) {
        visit(*id);
      }
    }
  }
}

// regex_match has to consume the whole name, so the expression needs no anchors.
bool matchesWholeName(const boost::filesystem::path& name, const boost::regex& expression) {
  return boost::regex_match(name.native(), expression);
}

// The tail is 1 + 2 + 1 + 8 + 1 + 6 = 19 characters long, which puts its fixed characters at n -
// 19, n - 16 and n - 7. "a.sb-12345678-abcdef" has n = 20 and passes with '.' at 1 and '-' at 4
// and 13. The other characters are not looked at, so true is only a preselection. The length test
// comes first because the unsigned subtractions would wrap.
bool hasOfficeTemporaryTail(const std::string& name) {
  const std::size_t n = name.size();
  return n >= 19 && name[n - 19] == '.' && name[n - 16] == '-' && name[n - 7] == '-';
}

bool isAliasFile(const XattrMap& xattrs) {
  const auto finderInfo = xattrs.find("com.apple.FinderInfo");
  // Both comparisons below read eight bytes, so a shorter value has to be turned away first.
  if (finderInfo == xattrs.end() || finderInfo->second.size() < 8) {
    return false;
  }
  const char* value = finderInfo->second.data();
  return std::memcmp(value, "fdrpMACS", 8) == 0 || std::memcmp(value, "alisMACS", 8) == 0;
}

// The item itself counts when it is the first component: "/.TemporaryItems" passes as well as
// "/.TemporaryItems/a".
bool isBelowTopLevelTemporaryItems(const boost::filesystem::path& path) {
  auto component = path.begin();
  if (component != path.end() && *component == "/") {
    ++component;
  }
  return component != path.end() && isTemporaryItemsName(component->native());
}

bool isTemporaryItemsName(const std::string& name) {
  return boost::algorithm::iequals(name, ".TemporaryItems");
}

bool hasComponentAboveItem(const boost::filesystem::path& path,
                           const std::function<bool(const boost::filesystem::path&)>& test) {
  std::vector<boost::filesystem::path> components(path.begin(), path.end());
  std::size_t first = 0;
  if (!components.empty() && components.front() == "/") {
    first = 1;
  }
  // For "/a/b/c" this tests "a" and "b". Writing `i + 1 < size` instead of `i < size - 1` keeps an
  // empty path from wrapping around.
  for (std::size_t i = first; i + 1 < components.size(); ++i) {
    if (test(components[i])) {
      return true;
    }
  }
  return false;
}

// Members are initialised in the order the struct declares them, so each list has to be declared
// before the map that copies it. The maps read the members, not the parameters, which have been
// moved from by then.
UnsyncableFilePatterns::UnsyncableFilePatterns(PatternList hidden, PatternList system, PatternList temporary,
                                               PatternList linkOrAlias, PatternList unsupportedName,
                                               PatternList webOnly, PatternList unsupportedFileType)
    : HIDDEN_FILE_PATTERNS(std::move(hidden)),
      SYSTEM_FILE_PATTERNS(std::move(system)),
      TEMPORARY_FILE_PATTERNS(std::move(temporary)),
      LINK_OR_ALIAS_FILE_PATTERNS(std::move(linkOrAlias)),
      IGNORABLE_FILE_PATTERNS{{IgnorableReasons::HIDDEN, HIDDEN_FILE_PATTERNS},
                              {IgnorableReasons::SYSTEM_FILE, SYSTEM_FILE_PATTERNS},
                              {IgnorableReasons::TEMPORARY, TEMPORARY_FILE_PATTERNS},
                              {IgnorableReasons::LINK_OR_ALIAS, LINK_OR_ALIAS_FILE_PATTERNS}},
      UNSUPPORTED_NAME_PATTERNS(std::move(unsupportedName)),
      WEB_ONLY_FILE_PATTERNS(std::move(webOnly)),
      UNSUPPORTED_FILE_TYPE_PATTERNS(std::move(unsupportedFileType)),
      UNSUPPORTED_ITEM_PATTERNS{{UnsupportedReasons::UNSUPPORTED_NAME, UNSUPPORTED_NAME_PATTERNS},
                                {UnsupportedReasons::WEB_ONLY, WEB_ONLY_FILE_PATTERNS},
                                {UnsupportedReasons::UNSUPPORTED_FILE_TYPE, UNSUPPORTED_FILE_TYPE_PATTERNS}} {
}

bool FrozenNameRules::isIgnorable(const boost::filesystem::path& name, bool isFile,
                                  const OldPlatformData& data) const {
  return isIgnorableName(name, isFile) || isAliasFile(data.xattrs);
}

bool FrozenNameRules::isIgnorable(const boost::filesystem::path& name, bool isFile,
                                  const OldPlatformDataWithSymlink& data) const {
  return isIgnorableName(name, isFile) || isAliasFile(data.xattrs) || data.isSymlink;
}

// The null test is needed because a std::function made from a null pointer throws when called.
bool FrozenNameRules::isInFilteredFolder(const boost::filesystem::path& path) const {
  return isBelowTopLevelTemporaryItems(path) ||
         (isTemporaryFolder_ != nullptr && hasComponentAboveItem(path, isTemporaryFolder_));
}

bool FrozenNameRules::isIgnorableName(const boost::filesystem::path& name, bool isFile) const {
  if (!isFile && isTemporaryFolder_ != nullptr && isTemporaryFolder_(name)) {
    return true;
  }
  return matchPatterns(name, isFile, ignoreList());
}

// call_once lets concurrent first callers share one build; if the build throws, the next call
// tries again. The list does not change afterwards, so the returned reference stays valid as long
// as the rules do.
const std::vector<SearchPattern>& FrozenNameRules::ignoreList() const {
  std::call_once(ignoreListBuilt_, [this] {
    ignoreList_ = form_ == PatternForm::OnePerEntry
                      ? buildOnePatternPerEntry(constants_.IGNORABLE_FILE_PATTERNS)
                      : buildSearchPatternsFromMap(constants_.IGNORABLE_FILE_PATTERNS);
  });
  return ignoreList_;
}

// Two patterns give "(name LIKE ? OR name LIKE ?)". At least one is required, since "AND ()" is
// not valid SQL. In LIKE, '_' stands for any one character and '%' for any run, and SQLite ignores
// ASCII case by default.
void reportFoldersNamedLikeAsDeleted(io::sqlite::db& db, std::initializer_list<std::string_view> nameLikes,
                                     const FrozenNameRules& rules) {
  std::string sql = "SELECT inodeId FROM fsnodes WHERE isFile = 0 AND (";
  for (std::size_t i = 0; i < nameLikes.size(); ++i) {
    sql += i == 0 ? "name LIKE ?" : " OR name LIKE ?";
  }
  sql += ")";
  io::sqlite::stmt select(db, sql);
  std::uint32_t index = 1;
  for (const std::string_view like : nameLikes) {
    select.bind().text(index++, like);
  }
  // The ids are collected first, so the folder query is finished before any event is written.
  std::set<std::uint64_t> folders;
  while (select.step()) {
    folders.insert(static_cast<std::uint64_t>(select.read().int64(0)));
  }
  const NodeFilter isFiltered = [&rules](const boost::filesystem::path& path, bool isFile,
                                         io::sqlite::stmt& statement) {
    const XattrMap xattrs = migrationutils::readXattrs(statement.read().text(5));
    return rules.isIgnorable(path.filename(), isFile, OldPlatformData{xattrs}) ||
           rules.isInFilteredFolder(path);
  };
  visitSubtreesDeepestFirst(db, folders,
                            [&](std::uint64_t inodeId) { createDeleteFleForNode(db, inodeId, isFiltered); });
}

// Keeps a reference to `rules`, which must outlive this object. Cached folders are not refreshed,
// so a later rename or move in `fsnodes` goes unnoticed.
FolderVerdicts::FolderVerdicts(io::sqlite::db& db, const FrozenNameRules& rules)
    : rules_(rules),
      select_(std::make_unique<io::sqlite::stmt>(
          db, "SELECT name, parentInodeId FROM fsnodes WHERE inodeId = ?")) {}

// Defined here because the header only forward-declares `stmt`, and unique_ptr needs the complete
// type to delete it.
FolderVerdicts::~FolderVerdicts() = default;

// The returned reference stays valid while more folders are added, since unordered_map does not
// move its elements when it rehashes.
const FolderVerdicts::Folder& FolderVerdicts::folder(std::uint64_t inodeId) {
  if (const auto known = folders_.find(inodeId); known != folders_.end()) {
    return known->second;
  }
  // Up the parent chain to the first folder already worked out, or to the first inode without
  // a row, whose path is empty.
  struct Link {
    std::uint64_t inodeId;
    std::string name;
  };
  std::vector<Link> chain;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t current = inodeId;
  Folder below;
  while (true) {
    if (const auto known = folders_.find(current); known != folders_.end()) {
      below = known->second;
      break;
    }
    if (!seen.insert(current).second) {
      throwLoop(current, "The parent chain of a node loops");
    }
    select_->reset();
    select_->bind().int64(1, static_cast<std::int64_t>(current));
    if (!select_->step()) {
      // `below` is still the default here: empty path, plain, not filtered. Storing it spares the
      // next child of this parent the query.
      folders_.emplace(current, below);
      break;
    }
    auto row = select_->read();
    chain.push_back(Link{current, row.text(0)});
    current = static_cast<std::uint64_t>(row.int64(1));
  }

  // Down again: each folder from its parent, with the name as its one new component.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    Folder next;
    next.path = below.path / link->name;
    next.plain = below.plain && link->name.find('/') == std::string::npos;
    // A folder filters its contents if its parent does, if its own name is a temporary one, or if
    // it is the first component and named ".TemporaryItems"; "/x/.TemporaryItems" does not count.
    // In the other branch the flags are just passed down: an empty name adds no component, and for
    // names that are not plain `judge` goes by the whole path.
    if (next.plain && !link->name.empty()) {
      next.hasComponents = true;
      next.filteredBelow = below.filteredBelow || rules_.isTemporaryFolderName(link->name) ||
                           (!below.hasComponents && isTemporaryItemsName(link->name));
    } else {
      next.hasComponents = below.hasComponents;
      next.filteredBelow = below.filteredBelow;
    }
    below = folders_.emplace(link->inodeId, std::move(next)).first->second;
  }
  return folders_.at(inodeId);
}

// The short way must agree with isInFilteredFolder: the parent's flag covers the components above
// the node, and the node's own name matters only as a top-level ".TemporaryItems".
FolderVerdicts::Verdict FolderVerdicts::judge(std::uint64_t parentInodeId, const std::string& name) {
  const Folder& parent = folder(parentInodeId);
  if (parent.plain && !name.empty() && name.find('/') == std::string::npos) {
    return Verdict{name, parent.filteredBelow || (!parent.hasComponents && isTemporaryItemsName(name))};
  }
  const boost::filesystem::path path = boost::filesystem::path("/") / parent.path / name;
  return Verdict{path.filename(), rules_.isInFilteredFolder(path)};
}

boost::filesystem::path FolderVerdicts::nodePath(std::uint64_t parentInodeId, const std::string& name) {
  return boost::filesystem::path("/") / folder(parentInodeId).path / name;
}

namespace lists {

namespace {
// The flags of makeFileNamePattern are files-only, then case-sensitive.
FileNamePattern filesOnly(const char* regex) {
  return makeFileNamePattern(regex, true, false);
}
}  // namespace

PatternList hidden() {
  return {filesOnly("^[.].*$"), filesOnly(".*[.]bak$")};
}

// An unescaped dot matches any character, so "thumbs-db" is caught here but not by system(). The
// two lists are not interchangeable, as a step's answers would change.
PatternList systemUnescapedDots() {
  return {filesOnly("^thumbs.db$"), filesOnly("^desktop.ini$"), filesOnly("^.DS_Store$"),
          filesOnly("^Icon\r$")};
}

PatternList system() {
  return {filesOnly("^thumbs[.]db$"), filesOnly("^desktop[.]ini$"), filesOnly("^[.]DS_Store$"),
          filesOnly("^Icon\r$")};
}

PatternList temporaryFirstFive() {
  // The eight-digit pattern finds "1A2B3C4D" but not "1a2b3c4d".
  return {filesOnly(".*[.]tmp$"), filesOnly(".*[.]partial$"),
          makeFileNamePattern("^[0-9A-F]{8}$", true, true), filesOnly("^[~].*"), filesOnly(".*[.]qbi$")};
}

PatternList linkOrAlias() {
  return {filesOnly(".*[.]lnk$")};
}

PatternList unsupportedName() {
  // After C++ and regex escaping, the first pattern finds a single backslash anywhere; the second
  // finds a trailing tab, newline, form feed or space.
  return {makeFileNamePattern(".*\\\\.*", false, false),
          makeFileNamePattern(".*[\\t\\n\\f ]$", false, false)};
}

PatternList webOnly() {
  return {filesOnly(".*[.]webdoc$")};
}

PatternList unsupportedFileType() {
  // The dot before "tlg" is unescaped, so any character fits there.
  return {filesOnly(".*[.]pst$"),     filesOnly(".*[.]qbw$"), filesOnly(".*[.]nd$"),
          filesOnly(".*[.]qbw.tlg$"), filesOnly(".*[.]des$"), filesOnly(".*[.]qba$"),
          filesOnly(".*[.]qba.tlg$"), filesOnly(".*[.]qbr$"), filesOnly(".*[.]qby$"),
          filesOnly(".*[.]qdt$")};
}

}  // namespace lists

// The parameters share one type, so swapped lists would compile unnoticed.
UnsyncableFilePatterns frozenConstants(PatternList system, PatternList temporary, PatternList webOnly) {
  return UnsyncableFilePatterns(lists::hidden(), std::move(system), std::move(temporary),
                                lists::linkOrAlias(), lists::unsupportedName(), std::move(webOnly),
                                lists::unsupportedFileType());
}

UnsyncableFilePatterns frozenConstants(PatternList system, PatternList temporary) {
  return frozenConstants(std::move(system), std::move(temporary), lists::webOnly());
}

}  // namespace kiv::datamigration
