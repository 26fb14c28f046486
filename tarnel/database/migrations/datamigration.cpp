#include "tarnel/database/migrations/datamigration.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv::datamigration {

namespace {

[[noreturn]] void throwLoop(std::uint64_t inodeId, const char* what) {
  KIV_THROW(DatabaseCorruptException() << exceptionExceptionMessage(what) << exceptionInodeIdObject(inodeId));
}

}  // namespace

boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  boost::filesystem::path path;
  std::unordered_set<std::uint64_t> seen;
  io::sqlite::stmt select(db, "SELECT name, parentInodeId FROM fsnodes WHERE inodeId = ?");
  std::uint64_t current = inodeId;
  while (true) {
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

std::vector<std::uint64_t> getNodeListWithDescendants(io::sqlite::db& db, std::uint64_t inodeId) {
  std::vector<std::uint64_t> list{inodeId};
  std::unordered_set<std::uint64_t> listed{inodeId};
  io::sqlite::stmt children(db, "SELECT inodeId FROM fsnodes WHERE parentInodeId = ?");
  for (std::size_t i = 0; i < list.size(); ++i) {
    children.reset();
    children.bind().int64(1, static_cast<std::int64_t>(list[i]));
    while (children.step()) {
      const auto child = static_cast<std::uint64_t>(children.read().int64(0));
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

FileNamePattern makeFileNamePattern(const std::string& regex, bool filterFilesOnly, bool caseSensitive) {
  return FileNamePattern{regex, caseSensitive, filterFilesOnly};
}

namespace {

// A byte before which a line may start for the expressions: boost's line separators are control
// characters or, in wider encodings, code points that the narrow text spells with high bytes.
bool mayEndLine(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte >= 0x80;
}

unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The end of the bracket expression that opens at `open`, one past its ']'; npos for shapes not
// read here (nested classes, no end).
std::size_t bracketEnd(const std::string& regex, std::size_t open) {
  std::size_t i = open + 1;
  if (i < regex.size() && regex[i] == '^') {
    ++i;
  }
  if (i < regex.size() && regex[i] == ']') {
    ++i;
  }
  while (i < regex.size()) {
    if (regex[i] == '\\') {
      i += 2;
    } else if (regex[i] == '[') {
      return std::string::npos;
    } else if (regex[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string::npos;
}

// The end of the group that opens at `open`, one past its ')'; npos for unbalanced groups and
// groups that change the matching flags.
std::size_t groupEnd(const std::string& regex, std::size_t open) {
  if (open + 1 < regex.size() && regex[open + 1] == '?' &&
      (open + 2 >= regex.size() || regex[open + 2] != ':')) {
    return std::string::npos;
  }
  int depth = 0;
  std::size_t i = open;
  while (i < regex.size()) {
    const char c = regex[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      i = bracketEnd(regex, i);
      if (i == std::string::npos) {
        return i;
      }
      continue;
    }
    if (c == '(') {
      if (i + 1 < regex.size() && regex[i + 1] == '?' && (i + 2 >= regex.size() || regex[i + 2] != ':')) {
        return std::string::npos;
      }
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string::npos;
}

// The end of a quantifier that starts at `at`, or `at` when there is none.
std::size_t quantifierEnd(const std::string& regex, std::size_t at) {
  if (at >= regex.size()) {
    return at;
  }
  std::size_t i = at;
  if (regex[i] == '*' || regex[i] == '+' || regex[i] == '?') {
    ++i;
  } else if (regex[i] == '{') {
    const std::size_t close = regex.find('}', i);
    if (close == std::string::npos) {
      return at;
    }
    i = close + 1;
  } else {
    return at;
  }
  if (i < regex.size() && (regex[i] == '?' || regex[i] == '+')) {
    ++i;
  }
  return i;
}

}  // namespace

bool RequiredLiteral::foundIn(const std::string& text) const {
  const std::size_t length = literal.size();
  if (text.size() < length) {
    return false;
  }
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    if (atLineStart && at > 0 && !mayEndLine(text[at - 1])) {
      continue;
    }
    std::size_t k = 0;
    for (; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[at + k]);
      const auto l = static_cast<unsigned char>(literal[k]);
      if (fold[t] != fold[l] && (!ignoreCase || asciiLower(t) != asciiLower(l))) {
        break;
      }
    }
    if (k == length) {
      return true;
    }
  }
  return false;
}

std::optional<RequiredLiteral> requiredLiteral(const std::string& regex, const boost::regex& compiled) {
  // Runs of plain characters that every match holds in a row, and whether the first run starts
  // right after a leading '^'.
  std::vector<std::string> runs;
  std::string run;
  bool firstRunAtLineStart = false;
  bool lastWasLeadingAnchor = false;
  const auto endRun = [&] {
    if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  };
  std::size_t i = 0;
  if (!regex.empty() && regex[0] == '^') {
    lastWasLeadingAnchor = true;
    i = 1;
  }
  while (i < regex.size()) {
    const char c = regex[i];
    std::optional<char> plain;
    std::size_t end = i + 1;
    switch (c) {
      case '|':
      case ')':
      case ']':
      case '}':
      case '*':
      case '+':
      case '?':
      case '{':
        return std::nullopt;  // alternatives at the top, or shapes not read here
      case '^':
      case '$':
        endRun();
        lastWasLeadingAnchor = false;
        i = end;
        continue;
      case '\\':
        if (i + 1 >= regex.size()) {
          return std::nullopt;
        }
        if (regex[i + 1] == 'Q' || regex[i + 1] == 'E') {
          return std::nullopt;
        }
        if (!std::isalnum(static_cast<unsigned char>(regex[i + 1]))) {
          plain = regex[i + 1];
        }
        end = i + 2;
        break;
      case '[':
        end = bracketEnd(regex, i);
        if (end == std::string::npos) {
          return std::nullopt;
        }
        if (end == i + 3 && regex[i + 1] != '^' && regex[i + 1] != '\\' && regex[i + 1] != ']') {
          plain = regex[i + 1];
        }
        break;
      case '(':
        end = groupEnd(regex, i);
        if (end == std::string::npos) {
          return std::nullopt;
        }
        break;
      case '.':
        break;
      default:
        plain = c;
        break;
    }
    const std::size_t next = quantifierEnd(regex, end);
    if (plain && next == end) {
      if (run.empty() && runs.empty() && lastWasLeadingAnchor) {
        firstRunAtLineStart = true;
      }
      run += *plain;
    } else {
      endRun();
    }
    lastWasLeadingAnchor = false;
    i = next;
  }
  endRun();
  if (runs.empty()) {
    return std::nullopt;
  }

  RequiredLiteral required;
  if (firstRunAtLineStart) {
    required.literal = runs.front();
    required.atLineStart = true;
  } else {
    // The longest run; among equals the last, which is seldom the common "." of a suffix.
    for (const std::string& candidate : runs) {
      if (candidate.size() >= required.literal.size()) {
        required.literal = candidate;
      }
    }
  }
  const bool ignoreCase = (compiled.flags() & boost::regex::icase) != 0;
  boost::regex_traits<char> traits;
  traits.imbue(compiled.getloc());
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    required.fold[static_cast<std::size_t>(byte)] =
        static_cast<unsigned char>(ignoreCase ? traits.translate_nocase(c) : c);
  }
  required.ignoreCase = ignoreCase;
  return required;
}

bool SearchPattern::mayMatch(const std::string& text) const {
  if (cheapTests.empty()) {
    return true;
  }
  for (const RequiredLiteral& test : cheapTests) {
    if (test.foundIn(text)) {
      return true;
    }
  }
  return false;
}

void PatternCombiner::add(const FileNamePattern& pattern) {
  if (pattern.caseSensitive != caseSensitive_ || pattern.filterFilesOnly != filesOnly_) {
    return;
  }
  if (!text_.empty()) {
    text_ += '|';
  }
  text_ += pattern.regex;
  members_.push_back(pattern.regex);
}

void PatternCombiner::combine(std::vector<SearchPattern>& list) const {
  if (text_.empty()) {
    return;
  }
  boost::regex::flag_type flags = boost::regex::perl;
  if (!caseSensitive_) {
    flags |= boost::regex::icase;
  }
  SearchPattern pattern{boost::regex(text_, flags), filesOnly_};
  // The joined expression finds something only where one of its members does, so it needs
  // running only where one member's literal is; a member without one leaves it always run.
  for (const std::string& member : members_) {
    std::optional<RequiredLiteral> test = requiredLiteral(member, pattern.regex);
    if (!test) {
      pattern.cheapTests.clear();
      break;
    }
    pattern.cheapTests.push_back(std::move(*test));
  }
  list.push_back(std::move(pattern));
}

std::vector<SearchPattern> buildSearchPatternsFromList(const std::vector<FileNamePattern>& patterns) {
  PatternCombiner combiners[] = {PatternCombiner(false, false), PatternCombiner(false, true),
                                 PatternCombiner(true, false), PatternCombiner(true, true)};
  for (const FileNamePattern& pattern : patterns) {
    for (PatternCombiner& combiner : combiners) {
      combiner.add(pattern);
    }
  }
  std::vector<SearchPattern> list;
  for (const PatternCombiner& combiner : combiners) {
    combiner.combine(list);
  }
  return list;
}

bool matchPatterns(const boost::filesystem::path& path, bool isFile,
                   const std::vector<SearchPattern>& patterns) {
  const std::string& text = path.native();
  for (const SearchPattern& pattern : patterns) {
    if (pattern.filesOnly && !isFile) {
      continue;
    }
    if (!pattern.mayMatch(text)) {
      continue;
    }
    if (boost::regex_search(text, pattern.regex)) {
      return true;
    }
  }
  return false;
}

bool matchesWholeName(const boost::filesystem::path& name, const boost::regex& expression) {
  return boost::regex_match(name.native(), expression);
}

bool hasOfficeTemporaryTail(const std::string& name) {
  const std::size_t n = name.size();
  return n >= 19 && name[n - 19] == '.' && name[n - 16] == '-' && name[n - 7] == '-';
}

bool isAliasFile(const XattrMap& xattrs) {
  const auto finderInfo = xattrs.find("com.apple.FinderInfo");
  if (finderInfo == xattrs.end() || finderInfo->second.size() < 8) {
    return false;
  }
  const char* value = finderInfo->second.data();
  return std::memcmp(value, "fdrpMACS", 8) == 0 || std::memcmp(value, "alisMACS", 8) == 0;
}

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
  for (std::size_t i = first; i + 1 < components.size(); ++i) {
    if (test(components[i])) {
      return true;
    }
  }
  return false;
}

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

const std::vector<SearchPattern>& FrozenNameRules::ignoreList() const {
  std::call_once(ignoreListBuilt_, [this] {
    ignoreList_ = form_ == PatternForm::OnePerEntry
                      ? buildOnePatternPerEntry(constants_.IGNORABLE_FILE_PATTERNS)
                      : buildSearchPatternsFromMap(constants_.IGNORABLE_FILE_PATTERNS);
  });
  return ignoreList_;
}

FolderVerdicts::FolderVerdicts(io::sqlite::db& db, const FrozenNameRules& rules)
    : rules_(rules),
      select_(std::make_unique<io::sqlite::stmt>(
          db, "SELECT name, parentInodeId FROM fsnodes WHERE inodeId = ?")) {}

FolderVerdicts::~FolderVerdicts() = default;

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
FileNamePattern filesOnly(const char* regex) {
  return makeFileNamePattern(regex, true, false);
}
}  // namespace

PatternList hidden() {
  return {filesOnly("^[.].*$"), filesOnly(".*[.]bak$")};
}

PatternList systemUnescapedDots() {
  return {filesOnly("^thumbs.db$"), filesOnly("^desktop.ini$"), filesOnly("^.DS_Store$"),
          filesOnly("^Icon\r$")};
}

PatternList system() {
  return {filesOnly("^thumbs[.]db$"), filesOnly("^desktop[.]ini$"), filesOnly("^[.]DS_Store$"),
          filesOnly("^Icon\r$")};
}

PatternList temporaryFirstFive() {
  return {filesOnly(".*[.]tmp$"), filesOnly(".*[.]partial$"),
          makeFileNamePattern("^[0-9A-F]{8}$", true, true), filesOnly("^[~].*"), filesOnly(".*[.]qbi$")};
}

PatternList linkOrAlias() {
  return {filesOnly(".*[.]lnk$")};
}

PatternList unsupportedName() {
  return {makeFileNamePattern(".*\\\\.*", false, false),
          makeFileNamePattern(".*[\\t\\n\\f ]$", false, false)};
}

PatternList webOnly() {
  return {filesOnly(".*[.]webdoc$")};
}

PatternList unsupportedFileType() {
  return {filesOnly(".*[.]pst$"),     filesOnly(".*[.]qbw$"), filesOnly(".*[.]nd$"),
          filesOnly(".*[.]qbw.tlg$"), filesOnly(".*[.]des$"), filesOnly(".*[.]qba$"),
          filesOnly(".*[.]qba.tlg$"), filesOnly(".*[.]qbr$"), filesOnly(".*[.]qby$"),
          filesOnly(".*[.]qdt$")};
}

}  // namespace lists

UnsyncableFilePatterns frozenConstants(PatternList system, PatternList temporary, PatternList webOnly) {
  return UnsyncableFilePatterns(lists::hidden(), std::move(system), std::move(temporary),
                                lists::linkOrAlias(), lists::unsupportedName(), std::move(webOnly),
                                lists::unsupportedFileType());
}

}  // namespace kiv::datamigration
