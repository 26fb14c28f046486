// What kivfpd keeps on disk: the user's domains in one JSON file, the registered providers, and
// one SQLite item table per domain.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fileprovider/fileprovider.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::platform::fileprovider::store {

// ~/Library/Application Support/kivfpd: domains.json, extensions/, items/.
std::filesystem::path stateRoot();
// ~/Library/Application Support/FileProvider/<identifier>: the domain's state and tmp folders.
std::filesystem::path domainSupportFolder(const std::string& identifier);
// Where removals that preserve dirty files put them, one dated folder per removal.
std::filesystem::path preservedFolder();
// ~/Library/CloudStorage.
std::filesystem::path cloudStorageFolder();

// A domain as the daemon keeps it.
struct DomainRecord {
  Domain domain;
  std::string owner;             // the application it belongs to
  std::filesystem::path folder;  // the user-visible folder
  std::string disconnectReason;
  unsigned disconnectOptions = 0;
};

// domains.json. Writes go through a temporary file and a rename, so readers in other programs see
// the old or the new list, never a mix. Throws std::system_error when the file cannot be written.
std::vector<DomainRecord> loadDomains();
void saveDomains(const std::vector<DomainRecord>& domains);

// extensions/<application>.plist, written by a pluginkit-style registration: {"Path": the
// extension}. An application id that is not a single path component is never registered.
bool providerRegistered(std::string_view application);
void registerProvider(std::string_view application, const std::filesystem::path& extension);
void unregisterProvider(std::string_view application);

// One row per item: its path relative to the domain's folder ("" is the root folder).
struct ItemRow {
  std::string identifier;
  std::string path;
  bool materialized = true;
  bool dirty = false;
  bool pending = false;
  // The content that a fetch makes present, for an item that is not materialized.
  std::optional<std::string> content;
  // What the extension last reported of the item; empty for items a test set up.
  std::string name;
  std::string parent;  // the parent's identifier
  bool folder = false;
  std::optional<std::string> contentVersion;
  std::optional<std::string> metadataVersion;
  std::string reported;  // the item as the extension reported it (JSON), for presentation
  // The extension's refusal of the last local change (JSON error), other than a try-again.
  std::string refusal;
  bool operator==(const ItemRow&) const = default;
};

// Where the set of materialized items (files whose contents are on disk, folders that were listed:
// rows marked materialized) stands. Every change of the set raises `generation` by one; `epoch`
// names this table's history, so that a position taken from another table (a domain removed and
// added again) is never mistaken for one of this. Positions before `floor` are forgotten.
struct MaterializedState {
  std::string epoch;
  std::uint64_t generation = 0;
  std::uint64_t floor = 0;
};

// One change of the materialized set: the item became materialized (`present`, with its row) or
// left the set (evicted, made a placeholder again, or removed).
struct MaterializedChange {
  std::string identifier;
  std::uint64_t generation = 0;
  bool present = false;
  std::optional<ItemRow> row;
};

// An item table's write-ahead log, written through to the disk when asked. A commit of the table is
// kept once it returns, whatever becomes of the process; it survives a loss of power once a sync()
// that started after it ended. Thread-safe, and independent of the table's lock: whoever needs the
// disk waits for it, not every user of the table.
//
// The log is carried into the table's file (a checkpoint, which waits for the disk twice) beside
// the commits, off their thread, each time it grew by enough pages. The log starts over once a
// checkpoint carried all of it, which commits coming all the while prevent: then a commit makes
// the checkpoint itself, and waits for it, once the log grew far larger.
class CommitLog : public std::enable_shared_from_this<CommitLog> {
 public:
  // The pages the log grows by between the checkpoints beside the commits, and the pages at which
  // a commit makes one itself.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kCommitCheckpointPages = 16 * kCheckpointPages;

  // The log of the table at `table`.
  explicit CommitLog(const std::filesystem::path& table);
  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Every commit made before the call reaches the disk. Throws std::system_error when it cannot.
  // Callers that come while the disk is waited for wait together for the one wait that follows.
  void sync();
  // A commit left the log holding `pages` pages (the table tells, on its thread).
  void committed(int pages);

 private:
  void checkpoint();
  // One wait for the disk, by one caller at a time.
  void syncOnce();

  std::filesystem::path table_;
  std::filesystem::path file_;  // the log beside the table
  std::mutex mutex_;            // guards the four below
  std::condition_variable syncEnded_;
  std::uint64_t syncsAsked_ = 0;    // by the callers so far
  std::uint64_t syncsCovered_ = 0;  // the asks the last sync that ended covered
  bool syncing_ = false;
  // Used by the caller whose sync is under way alone.
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The table's thread alone.
  int checkpointedAt_ = 0;  // the pages the log held when the last checkpoint started
  std::atomic<bool> checkpointing_{false};
  std::mutex checkpointMutex_;       // guards the connection
  sqlite3* checkpointer_ = nullptr;  // a connection of its own, opened at the first checkpoint
};

// items/<identifier>.db. Not thread-safe: the daemon uses it under its state mutex. Commits are
// not written through to the disk one by one: commits() makes them reach it.
class ItemTable {
 public:
  // Throws std::runtime_error when the database cannot be opened or set up.
  explicit ItemTable(const std::filesystem::path& file);
  ~ItemTable();
  ItemTable(const ItemTable&) = delete;
  ItemTable& operator=(const ItemTable&) = delete;

  static std::filesystem::path fileFor(const std::string& domainIdentifier);

  // What makes the table's commits survive a loss of power; usable without the table's lock.
  std::shared_ptr<CommitLog> commits() const { return commits_; }

  std::optional<ItemRow> byIdentifier(const std::string& identifier);
  std::optional<ItemRow> byPath(const std::string& path);
  // The row of the package that holds `path` (what a package holds has no rows of its own): the
  // nearest item above the path that the table knows, when that is no folder.
  std::optional<ItemRow> packageHolding(const std::string& path);
  std::vector<ItemRow> all();
  // Inserts or replaces the row of the same identifier.
  void put(const ItemRow& row);
  bool remove(const std::string& identifier);
  // Whether the item at `path` or any item below it is pending; the whole table for "". Rows that
  // have left the domain's paths (their path starts with "/") count for every path.
  bool anyPendingAtOrBelow(const std::string& path);
  // The rows at `path` and below it, parents before their children; the whole table for "".
  std::vector<ItemRow> atOrBelow(const std::string& path);
  std::vector<ItemRow> childrenOf(const std::string& parentIdentifier);
  bool hasChildren(const std::string& parentIdentifier);
  // The size a file not fetched yet shows (the size the extension reported, else that of the
  // content a fetch makes present), for the row at `path`; none for a folder, a materialized file
  // or no row. Read without the reported item's whole JSON.
  std::optional<std::uint64_t> datalessSize(const std::string& path);
  // The same for every child of the folder `parentIdentifier` that is a file not fetched yet, as
  // (path, size).
  std::vector<std::pair<std::string, std::uint64_t>> datalessSizesOf(const std::string& parentIdentifier);
  // The identifiers of the children that hold no local change (neither pending nor dirty), in no
  // particular order: what a listing of the folder from scratch may delete.
  std::vector<std::string> settledChildrenOf(const std::string& parentIdentifier);

  // The sync anchor kept for a container (the working set, the root or a folder's identifier).
  std::optional<std::string> anchor(const std::string& container);
  void setAnchor(const std::string& container, const std::optional<std::string>& anchor);

  // The materialized set, kept by the table itself as rows change, so every writer of a row keeps
  // it without knowing of it. It survives restarts with the table.
  MaterializedState materializedState();
  // The materialized rows whose identifier sorts after `after` ("" for the first), in identifier
  // order, at most `limit`.
  std::vector<ItemRow> materializedAfter(const std::string& after, std::size_t limit);
  // The changes after `generation`, oldest first, at most `limit`; each item once, with its last
  // change.
  std::vector<MaterializedChange> materializedChangesAfter(std::uint64_t generation, std::size_t limit);
  // Forgets the changes of items that left the set beyond the newest `keep`, raising the floor.
  void forgetOldRemovals(std::size_t keep);

  // Runs `body` in one transaction: committed when it returns, rolled back when it throws. Inside
  // another, what `body` changed is rolled back alone when it throws, and committed with the other.
  void transaction(const std::function<void()>& body);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::shared_ptr<CommitLog> commits_;
  int transactionDepth_ = 0;
  // Prepared statements by their text, kept while the table is open: a listing reads and writes a
  // few rows per item, and preparing each statement anew cost more than running it. A statement
  // in use is taken out, so that a nested use of the same text prepares its own.
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

}  // namespace kiv::platform::fileprovider::store
