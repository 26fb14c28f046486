// The sync-application stand-in's cloud: a local folder and the index that gives its items
// stable cloud ids, versions and checksums, and the differences between the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kiv::peers::cloud {

// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string checksumOfBytes(std::string_view bytes);
// The same over a file's content; throws std::runtime_error when it cannot be read.
std::string checksumOfFile(const std::filesystem::path& file);

// An item's place in the cloud as the index keeps it: '/'-separated, relative to the cloud
// folder ("a/b.txt"). Empty and "." components are dropped. Nothing, when the text cannot name
// an item inside the cloud folder: an absolute path, a ".." component, a NUL byte, or nothing
// left after dropping.
std::optional<std::string> normalizeCloudPath(std::string_view relative);
// The cloud path of a path inside the drive ("/" is the drive's root, so "/a/b.txt" is
// "a/b.txt"); nothing unless it starts with "/" and the rest passes normalizeCloudPath.
std::optional<std::string> cloudPathOfVpath(std::string_view vpath);
// The path on disk of a cloud path under `root`; throws std::runtime_error when a folder on the
// way is a symbolic link or not a folder, so that nothing is ever read or written outside.
std::filesystem::path onDisk(const std::filesystem::path& root, const std::string& cloudPath);

std::string parentOf(const std::string& cloudPath);  // "" for an item of the cloud's top level
std::string nameOf(const std::string& cloudPath);
// "a/b (conflict).txt" for "a/b.txt"; a number follows the word when `taken` says the name is in
// use: "b (conflict 2).txt".
std::string conflictCopyPath(const std::string& cloudPath,
                             const std::function<bool(const std::string&)>& taken);

struct Entry {
  std::string kivId;
  std::string path;
  bool folder = false;
  int64_t version = 1;
  std::string checksum;  // files only
  int64_t size = 0;
  int64_t modified = 0;  // seconds since the epoch
  int64_t inode = 0;     // the engine's inode once the engine has the item, else 0
  // As the menu-bar application last wrote it: 0 shown, 1 partly hidden, 2 hidden.
  int32_t hiddenState = 0;
  // A package: a folder kept as one document, whose contents travel as its archive (checksum and
  // size are the archive's). Never also a folder.
  bool package = false;
};

// Entries by cloud path, with look-ups by inode and by cloud id, and a folder's children found
// among its own entries only, so that no look-up walks the whole index. Cloud ids are never
// reused: the next one is kept with the entries. An entry's path, cloud id and inode change only
// through the index (put, setInode, move), which keeps the look-ups in step.
class CloudIndex {
 public:
  // A missing file is an empty index. Throws std::runtime_error for a file that is not an index
  // or names a path that normalizeCloudPath refuses.
  static CloudIndex load(const std::filesystem::path& file);
  // Replaces the file whole (a temporary file renamed over it).
  void save(const std::filesystem::path& file) const;

  Entry* byPath(const std::string& path);
  const Entry* byPath(const std::string& path) const;
  Entry* byInode(int64_t inode);
  Entry* byKivId(const std::string& kivId);
  // Stores the entry, giving it a new cloud id when it has none; replaces one at the same path.
  Entry& put(Entry entry);
  // Records the engine's inode of the entry at `path` (0: the engine lost it); nothing when no
  // entry is there.
  void setInode(const std::string& path, int64_t inode);
  // Removes the entry and, for a folder, everything below it.
  void remove(const std::string& path);
  // Moves the entry and everything below it to `to`; the entries at `to` and below go first.
  void move(const std::string& from, const std::string& to);
  // The entries directly inside `folder` ("" for the top level), by path.
  std::vector<Entry*> children(const std::string& folder);
  const std::map<std::string, Entry>& entries() const { return entries_; }
  // The drive's root has no entry; its hidden state is kept beside the entries.
  int32_t rootHiddenState() const { return rootHiddenState_; }
  void setRootHiddenState(int32_t state) { rootHiddenState_ = state; }

 private:
  using Entries = std::map<std::string, Entry>;
  // The entry at `path` and every entry below it, in path order.
  std::vector<Entries::iterator> subtree(const std::string& path);
  void forget(const Entry& e);
  void remember(const Entry& e);

  Entries entries_;
  std::unordered_map<int64_t, std::string> pathByInode_;
  std::unordered_map<std::string, std::string> pathByKivId_;
  int64_t nextId_ = 1;
  int32_t rootHiddenState_ = 0;
};

// An item found on disk below the cloud folder.
struct DiskItem {
  bool folder = false;
  bool package = false;  // a folder with a package's name: one item, its checksum and size its archive's
  std::string checksum;
  int64_t size = 0;
  int64_t modified = 0;
};
// A folder, a package or a regular file at `file` with its checksum; none for anything else or
// nothing there. Throws std::runtime_error when the file cannot be read.
std::optional<DiskItem> diskItemAt(const std::filesystem::path& file);
// Every folder, package and regular file below `root`, by cloud path; symbolic links, other kinds
// and what lies inside packages are left out.
std::map<std::string, DiskItem> scanCloud(const std::filesystem::path& root);

enum class ChangeKind { Create, Move, Edit, Delete };
const char* nameOf(ChangeKind kind);

struct Change {
  ChangeKind kind;
  std::string path;     // the item's path now (for a delete: the path it had)
  std::string oldPath;  // moves only
  bool operator==(const Change&) const = default;
};

// What happened on disk since the index was last brought up to date, in an order in which the
// changes can be applied: deletions of items whose path now holds an item of the other kind,
// creations (parents first), moves, edits, other deletions (children first).
// A file missing at its indexed path whose content turned up at exactly one new path counts as
// moved; a folder's move shows as the deletion of the old and the creation of the new.
std::vector<Change> diffCloud(const CloudIndex& index, const std::map<std::string, DiskItem>& disk);

}  // namespace kiv::peers::cloud
