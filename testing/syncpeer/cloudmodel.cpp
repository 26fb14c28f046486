/*
 * Keeps a record of the items in a local folder and works out what has changed there since. The
 * path helpers bring text into one normal form, which is the key both in CloudIndex and in the map
 * scanCloud returns, so diffCloud can compare the two key by key. CloudIndex holds its entries in
 * an ordered map, with two hash maps that lead from an inode or a cloud id back to a path; forget
 * and remember keep these in step around a change. diffCloud only reports: the index itself
 * changes through its own methods and reaches the disk through save.
 */
#include "testing/syncpeer/cloudmodel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "platform/foundation/package.h"
#include "testing/syncpeer/cloudpackages.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kIdPrefix = "id:";

// Counts separators, so "a" has depth 0 and "a/b/c" depth 2. diffCloud sorts by it to put parents
// before or after what they hold.
size_t depthOf(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The separator test keeps "ab" from counting as below "a". The size test rules out the folder
// itself and keeps path[folder.size()] in range.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Reads the number back out of an id that put made, so that load can keep nextId_ above it. An id
// of another shape, or with too large a number, gives nothing, and load still accepts it as an id.
std::optional<int64_t> idNumber(const std::string& kivId) {
  const std::string prefix = kIdPrefix;
  if (kivId.compare(0, prefix.size(), prefix) != 0 || kivId.size() == prefix.size()) {
    return std::nullopt;
  }
  int64_t n = 0;
  for (size_t i = prefix.size(); i < kivId.size(); ++i) {
    // The bound is tested before the multiplication: while n is at most (INT64_MAX - 9) / 10, n *
    // 10 + 9 still fits. The result therefore stays below INT64_MAX, and load can add 1 to it.
    if (kivId[i] < '0' || kivId[i] > '9' || n > (INT64_MAX - 9) / 10) {
      return std::nullopt;
    }
    n = n * 10 + (kivId[i] - '0');
  }
  return n;
}

}  // namespace

std::string checksumOfBytes(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  // The bytes are taken as unsigned char; a negative char would be sign-extended and flip the
  // upper bits of the hash as well.
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen digits and the closing NUL. The zero padding gives small hashes the same length as
  // large ones.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Hashes the file in chunks, so memory use does not grow with its size. The start value,
// multiplier and text format have to stay the same as in checksumOfBytes, or equal content would
// give two different checksums.
std::string checksumOfFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + file.string());
  }
  uint64_t hash = 14695981039346656037ull;
  char buffer[65536];
  // The read that meets the end of the file sets the fail state but may still have delivered
  // bytes. They are hashed through gcount before the condition is looked at again.
  while (in) {
    in.read(buffer, sizeof buffer);
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 1099511628211ull;
    }
  }
  // Reaching the end sets the fail bit too, so only the bad bit tells a real read error from an
  // ordinary end.
  if (in.bad()) {
    throw std::runtime_error("cannot read " + file.string());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::optional<std::string> normalizeCloudPath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string result;
  size_t start = 0;
  // With "a//b/" the parts are "a", "", "b" and "", and the result is "a/b". The condition is <=
  // because after a trailing slash start equals the size, which yields one last empty part.
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const auto part = relative.substr(start, end - start);
    // A ".." is refused rather than resolved, even in "a/../b", which would stay inside the
    // folder.
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      if (!result.empty()) {
        result += '/';
      }
      result.append(part);
    }
    start = end + 1;
  }
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> cloudPathOfVpath(std::string_view vpath) {
  if (vpath.empty() || vpath.front() != '/') {
    return std::nullopt;
  }
  // Only one slash is taken off, so "//x" still begins with one and is refused as absolute.
  return normalizeCloudPath(vpath.substr(1));
}

// Walks from root towards the item one component at a time and inspects what is there, stopping at
// the first that does not exist. The item need not exist, so the result also serves for files
// about to be created. The root itself is not inspected.
fs::path onDisk(const fs::path& root, const std::string& cloudPath) {
  const auto normal = normalizeCloudPath(cloudPath);
  if (!normal) {
    throw std::runtime_error("not a path inside the cloud: " + cloudPath);
  }
  fs::path path = root;
  size_t start = 0;
  for (;;) {
    const size_t end = normal->find('/', start);
    path /= normal->substr(start, end == std::string::npos ? std::string::npos : end - start);
    struct stat st;
    // lstat describes a link itself, where stat would follow it and hide that there was one.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        break;  // nothing further on the way exists, so no link can lead out
      }
      throw std::runtime_error("cannot inspect " + path.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      throw std::runtime_error("a symbolic link on the way into the cloud: " + path.string());
    }
    // The last component may be a file, so the folder test below applies only to those before it.
    // A link is refused in the last place too, as that test comes first.
    if (end == std::string::npos) {
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      throw std::runtime_error("not a folder: " + path.string());
    }
    start = end + 1;
  }
  return root / *normal;
}

std::string parentOf(const std::string& cloudPath) {
  const auto slash = cloudPath.rfind('/');
  return slash == std::string::npos ? std::string() : cloudPath.substr(0, slash);
}

std::string nameOf(const std::string& cloudPath) {
  const auto slash = cloudPath.rfind('/');
  return slash == std::string::npos ? cloudPath : cloudPath.substr(slash + 1);
}

// Tries names until `taken` declines one, so the loop ends only if `taken` eventually returns
// false. It is asked about the whole cloud path, not the bare name.
std::string conflictCopyPath(const std::string& cloudPath,
                             const std::function<bool(const std::string&)>& taken) {
  const auto parent = parentOf(cloudPath);
  const auto name = nameOf(cloudPath);
  const auto dot = name.rfind('.');
  // A dot in first place starts a hidden file's name and not an extension: ".profile" becomes
  // ".profile (conflict)". Only the last dot counts, so "a.tar.gz" becomes "a.tar (conflict).gz".
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const auto stem = hasExtension ? name.substr(0, dot) : name;
  const auto extension = hasExtension ? name.substr(dot) : std::string();
  for (int n = 1;; ++n) {
    const auto copy = stem + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")") + extension;
    const auto path = parent.empty() ? copy : parent + "/" + copy;
    if (!taken(path)) {
      return path;
    }
  }
}

CloudIndex CloudIndex::load(const fs::path& file) {
  CloudIndex index;
  std::ifstream in(file);
  if (!in) {
    // Only a file that does not exist means an empty index. One that exists but cannot be opened
    // is an error, as treating it as empty would lose its ids.
    if (!fs::exists(file)) {
      return index;
    }
    throw std::runtime_error("cannot read " + file.string());
  }
  try {
    const auto doc = json::parse(in);
    index.nextId_ = std::max<int64_t>(1, doc.value("nextId", int64_t{1}));
    index.rootHiddenState_ = doc.value("rootHiddenState", int32_t{0});
    std::set<std::string> ids;
    for (const auto& item : doc.at("items")) {
      Entry e;
      e.kivId = item.at("kivId").get<std::string>();
      const auto path = item.at("path").get<std::string>();
      const auto normal = normalizeCloudPath(path);
      // The path must already be in normal form; "a//b" is refused rather than repaired. Look-ups
      // compare keys as plain text and would not find an entry kept under another spelling.
      if (!normal || *normal != path) {
        throw std::runtime_error("the index names a path outside the cloud: " + json(path).dump());
      }
      if (e.kivId.empty() || !ids.insert(e.kivId).second) {
        throw std::runtime_error("the index repeats or lacks a cloud id at " + path);
      }
      e.path = path;
      const auto type = item.at("type").get<std::string>();
      e.folder = type == "folder";
      e.package = type == "package";
      // Fields with a default may be absent, which lets save leave out a hidden state of 0 and a
      // folder's checksum. A field present with the wrong type still raises a json exception.
      e.version = item.value("version", int64_t{1});
      e.checksum = item.value("checksum", std::string());
      e.size = item.value("size", int64_t{0});
      e.modified = item.value("modified", int64_t{0});
      e.inode = item.value("inode", int64_t{0});
      e.hiddenState = item.value("hiddenState", int32_t{0});
      // Raises the counter past the ids in use: with "nextId" 3 and an entry "id:7" it becomes 8.
      // A stored counter that is already higher stays, which protects the ids of removed entries.
      if (const auto n = idNumber(e.kivId)) {
        index.nextId_ = std::max(index.nextId_, *n + 1);
      }
      // This has to come before the move below, which takes the path and id out of e.
      index.remember(e);
      index.entries_[path] = std::move(e);
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(file.string() + " is not a cloud index: " + e.what());
  }
  return index;
}

namespace {

// The string as a JSON string. Plain ASCII is escaped here, any other text as nlohmann writes it
// (which refuses what is not UTF-8): the index is written after every event, and building each
// item as a document of its own cost more than the event.
void appendJsonString(std::string& out, const std::string& text) {
  // One byte outside ASCII hands the whole string to nlohmann. The cast matters where char is
  // signed, since such bytes would then compare as negative.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += json(text).dump();
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

// The text is complete before the temporary file is opened, so a string that cannot be written as
// JSON throws while the saved index is still untouched.
void CloudIndex::save(const fs::path& file) const {
  // Written item by item into one buffer, keys in the order nlohmann writes them.
  std::string text;
  // Only an estimate to avoid repeated growth; longer entries simply make the string grow.
  text.reserve(64 + entries_.size() * 160);
  text += "{\"nextId\": " + std::to_string(nextId_) + ", ";
  if (rootHiddenState_ != 0) {
    text += "\"rootHiddenState\": " + std::to_string(rootHiddenState_) + ", ";
  }
  text += "\"items\": [";
  bool first = true;
  for (const auto& [path, e] : entries_) {
    text += first ? "\n  {" : ",\n  {";
    first = false;
    if (!e.folder) {
      text += "\"checksum\":";
      appendJsonString(text, e.checksum);
      text += ',';
    }
    if (e.hiddenState != 0) {
      text += "\"hiddenState\":" + std::to_string(e.hiddenState) + ",";
    }
    text += "\"inode\":" + std::to_string(e.inode) + ",\"kivId\":";
    appendJsonString(text, e.kivId);
    text += ",\"modified\":" + std::to_string(e.modified) + ",\"path\":";
    appendJsonString(text, e.path);
    text += ",\"size\":" + std::to_string(e.size) + ",\"type\":";
    text += e.folder ? "\"folder\"" : e.package ? "\"package\"" : "\"file\"";
    text += ",\"version\":" + std::to_string(e.version) + "}";
  }
  text += "\n]}\n";
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      throw std::runtime_error("cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, file);
}

Entry* CloudIndex::byPath(const std::string& path) {
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

const Entry* CloudIndex::byPath(const std::string& path) const {
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

Entry* CloudIndex::byInode(int64_t inode) {
  // 0 marks entries without an inode, and many may share it, so it never identifies one.
  if (inode == 0) {
    return nullptr;
  }
  const auto found = pathByInode_.find(inode);
  Entry* e = found == pathByInode_.end() ? nullptr : byPath(found->second);
  // The entry found must still carry the inode asked for; a look-up that has fallen out of step
  // gives null, not the wrong entry.
  return e != nullptr && e->inode == inode ? e : nullptr;
}

Entry* CloudIndex::byKivId(const std::string& kivId) {
  const auto found = pathByKivId_.find(kivId);
  Entry* e = found == pathByKivId_.end() ? nullptr : byPath(found->second);
  return e != nullptr && e->kivId == kivId ? e : nullptr;
}

// Drops the look-ups for e, but only those that still lead to its path. If an inode or id has
// since been remembered for another path, that newer link stays. It relies on the old path, id and
// inode, so it must run before they change.
void CloudIndex::forget(const Entry& e) {
  if (e.inode != 0) {
    if (const auto found = pathByInode_.find(e.inode);
        found != pathByInode_.end() && found->second == e.path) {
      pathByInode_.erase(found);
    }
  }
  if (const auto found = pathByKivId_.find(e.kivId); found != pathByKivId_.end() && found->second == e.path) {
    pathByKivId_.erase(found);
  }
}

void CloudIndex::remember(const Entry& e) {
  if (e.inode != 0) {
    pathByInode_[e.inode] = e.path;
  }
  if (!e.kivId.empty()) {
    pathByKivId_[e.kivId] = e.path;
  }
}

// An entry without an id gets a fresh one even when it replaces another, so a caller that wants to
// keep the id must pass it in. The reference stays valid until the entry is removed or moved, as
// std::map does not relocate its nodes.
Entry& CloudIndex::put(Entry entry) {
  if (entry.kivId.empty()) {
    entry.kivId = kIdPrefix + std::to_string(nextId_++);
  }
  auto& slot = entries_[entry.path];
  // For a new path the slot is a default Entry with no inode and no id, and nothing is dropped.
  // For a replaced one the old look-ups must go before the slot is overwritten.
  forget(slot);
  slot = std::move(entry);
  remember(slot);
  return slot;
}

void CloudIndex::setInode(const std::string& path, int64_t inode) {
  Entry* e = byPath(path);
  if (e == nullptr) {
    return;
  }
  forget(*e);
  e->inode = inode;
  remember(*e);
}

// The entry itself is looked up separately because neighbours such as "a b" and "a.txt" sort
// between "a" and "a/b".
std::vector<CloudIndex::Entries::iterator> CloudIndex::subtree(const std::string& path) {
  std::vector<Entries::iterator> found;
  if (const auto it = entries_.find(path); it != entries_.end()) {
    found.push_back(it);
  }
  // Below "a" lie the paths from "a/" up to, not including, "a0" ('0' follows '/').
  for (auto it = entries_.lower_bound(path + '/'), end = entries_.lower_bound(path + '0'); it != end; ++it) {
    found.push_back(it);
  }
  return found;
}

void CloudIndex::remove(const std::string& path) {
  // The iterators are collected first; erasing one map element leaves the iterators to the others
  // valid.
  for (const auto& it : subtree(path)) {
    forget(it->second);
    entries_.erase(it);
  }
}

void CloudIndex::move(const std::string& from, const std::string& to) {
  // Without this, the remove below would delete the very entry to be moved.
  if (from == to) {
    return;
  }
  remove(to);
  std::vector<Entry> moved;
  for (const auto& it : subtree(from)) {
    Entry e = std::move(it->second);
    // forget needs the old path, so it comes before the path is rewritten. For a move from "a" to
    // "z", "a/b/c" keeps its tail "/b/c" and becomes "z/b/c", while "a" itself has an empty tail
    // and becomes "z".
    forget(e);
    e.path = to + e.path.substr(from.size());
    moved.push_back(std::move(e));
    entries_.erase(it);
  }
  for (auto& e : moved) {
    remember(e);
    const auto path = e.path;
    entries_[path] = std::move(e);
  }
}

// Jumps over deeper levels instead of walking them. At the top level, meeting "a/b" leads straight
// to the first key not below "a/", that is, from "a0" on. The pointers lead into the index and end
// with their entries.
std::vector<Entry*> CloudIndex::children(const std::string& folder) {
  std::vector<Entry*> result;
  const std::string prefix = folder.empty() ? std::string() : folder + '/';
  const auto end = folder.empty() ? entries_.end() : entries_.lower_bound(folder + '0');
  auto it = entries_.lower_bound(prefix);
  while (it != end) {
    const std::string& path = it->first;
    const size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos) {
      result.push_back(&it->second);
      ++it;
    } else {
      // Deeper down: skip the child folder's whole subtree.
      it = entries_.lower_bound(path.substr(0, slash) + '0');
    }
  }
  return result;
}

std::optional<DiskItem> diskItemAt(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    return std::nullopt;
  }
  DiskItem item;
  item.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  // The package test comes before the folder test, since a package is a directory as well and
  // would otherwise be reported as a plain folder.
  if (S_ISDIR(st.st_mode) && platform::isPackage(file)) {
    PackageArchive archive = archiveOfPackage(file);
    item.package = true;
    item.size = archive.size;
    item.checksum = std::move(archive.checksum);
  } else if (S_ISDIR(st.st_mode)) {
    item.folder = true;
  } else if (S_ISREG(st.st_mode)) {
    item.size = static_cast<int64_t>(st.st_size);
    item.checksum = checksumOfFile(file);
  } else {
    return std::nullopt;
  }
  return item;
}

std::map<std::string, DiskItem> scanCloud(const fs::path& root) {
  std::map<std::string, DiskItem> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (platform::isPackage(it->path())) {
      // Takes effect only for the current directory, so it has to be set before the iterator
      // advances.
      it.disable_recursion_pending();  // the package is one item, its contents are its own
    }
    std::optional<DiskItem> item;
    try {
      item = diskItemAt(it->path());
    } catch (const std::runtime_error&) {
      continue;  // gone or unreadable while we looked, or a package that cannot be archived
    }
    if (item) {
      // The key is relative to root and '/'-separated, the same form the index uses for its paths.
      items[it->path().lexically_relative(root).generic_string()] = std::move(*item);
    }
  }
  return items;
}

const char* nameOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Create:
      return "create";
    case ChangeKind::Move:
      return "move";
    case ChangeKind::Edit:
      return "edit";
    case ChangeKind::Delete:
      return "delete";
  }
  return "?";
}

std::vector<Change> diffCloud(const CloudIndex& index, const std::map<std::string, DiskItem>& disk) {
  std::vector<std::string> created;  // on disk, not indexed (or indexed as the other kind)
  std::vector<std::string> missing;  // indexed, not on disk as that kind
  std::vector<Change> edits;
  for (const auto& [path, item] : disk) {
    const auto* e = index.byPath(path);
    if (!e || e->folder != item.folder || e->package != item.package) {
      created.push_back(path);
    } else if (!item.folder && item.checksum != e->checksum) {
      edits.push_back({ChangeKind::Edit, path, {}});
    }
  }
  for (const auto& [path, e] : index.entries()) {
    const auto it = disk.find(path);
    // Mirrors the test above, so an item that changed kind lands in both lists and is later
    // deleted and created anew.
    if (it == disk.end() || it->second.folder != e.folder || it->second.package != e.package) {
      missing.push_back(path);
    }
  }

  // A vanished file whose exact content appeared at one new place, claimed by no other.
  std::vector<Change> moves;
  std::map<std::string, std::vector<std::string>> claims;  // new path -> vanished files
  // A move needs a one-to-one match. A vanished file with two equal new files makes no claim, and
  // a new file claimed by two vanished ones is no move either; both cases end as deletions and
  // creations.
  for (const auto& old : missing) {
    const auto& e = *index.byPath(old);
    if (e.folder) {
      continue;
    }
    std::vector<std::string> candidates;
    for (const auto& path : created) {
      const auto& item = disk.at(path);
      if (!item.folder && item.package == e.package && item.checksum == e.checksum && item.size == e.size) {
        candidates.push_back(path);
      }
    }
    if (candidates.size() == 1) {
      claims[candidates.front()].push_back(old);
    }
  }
  std::set<std::string> movedFrom;
  std::set<std::string> movedTo;
  for (const auto& [to, froms] : claims) {
    if (froms.size() == 1) {
      moves.push_back({ChangeKind::Move, to, froms.front()});
      movedFrom.insert(froms.front());
      movedTo.insert(to);
    }
  }

  // An item that changed kind goes before its replacement is made, children first.
  std::vector<std::string> deletes;
  std::vector<std::string> earlyDeletes;
  for (const auto& path : missing) {
    if (movedFrom.count(path)) {
      continue;
    }
    // Either the path itself was taken over, as when a file "swap" becomes a folder, or a folder
    // above it was: when folder "x" becomes a file, "x/y" must go early as well.
    const bool replaced = std::any_of(created.begin(), created.end(),
                                      [&](const std::string& c) { return c == path || isBelow(path, c); });
    (replaced ? earlyDeletes : deletes).push_back(path);
  }
  const auto childrenFirst = [](const std::string& a, const std::string& b) {
    return depthOf(a) > depthOf(b);
  };
  // The sort is stable, so paths of equal depth keep the order of the index and the result is the
  // same on each run.
  std::stable_sort(earlyDeletes.begin(), earlyDeletes.end(), childrenFirst);
  std::stable_sort(deletes.begin(), deletes.end(), childrenFirst);

  std::vector<Change> changes;
  for (const auto& path : earlyDeletes) {
    changes.push_back({ChangeKind::Delete, path, {}});
  }
  std::vector<std::string> creates;
  for (const auto& path : created) {
    if (!movedTo.count(path)) {
      creates.push_back(path);
    }
  }
  std::stable_sort(creates.begin(), creates.end(),
                   [](const std::string& a, const std::string& b) { return depthOf(a) < depthOf(b); });
  for (const auto& path : creates) {
    changes.push_back({ChangeKind::Create, path, {}});
  }
  // Moves follow the creations because a target may lie in a new folder. They precede the
  // remaining deletions because removing a folder from the index takes along what is below it,
  // including a file still to be moved out.
  changes.insert(changes.end(), moves.begin(), moves.end());
  changes.insert(changes.end(), edits.begin(), edits.end());
  for (const auto& path : deletes) {
    changes.push_back({ChangeKind::Delete, path, {}});
  }
  return changes;
}

}  // namespace kiv::peers::cloud
