#include "platform/fileprovider/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/protocol.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::store {

namespace {

// After each commit of a table: the log's size goes to its CommitLog, which carries the log into
// the table's file beside the commits. A log grown far beyond is carried over here.
int walCommitted(void* log, sqlite3* db, const char* name, int pages) {
  static_cast<CommitLog*>(log)->committed(pages);
  if (pages >= CommitLog::kCommitCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

fs::path applicationSupport() {
  return homeFolder() / "Library" / "Application Support";
}

void writeFileAtomic(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
  }
}

class Statement {
 public:
  using Prepared = std::unordered_map<std::string, sqlite3_stmt*>;

  // Takes the statement from `prepared` when it is there, and gives it back, reset, at the end.
  Statement(sqlite3* db, std::string sql, Prepared* prepared = nullptr)
      : db_(db), sql_(std::move(sql)), prepared_(prepared) {
    if (prepared_) {
      if (const auto kept = prepared_->find(sql_); kept != prepared_->end() && kept->second) {
        stmt_ = std::exchange(kept->second, nullptr);
        return;
      }
    }
    if (sqlite3_prepare_v3(db, sql_.c_str(), -1, prepared_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      throw std::runtime_error(std::string("item table: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() {
    if (prepared_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      if (auto& slot = (*prepared_)[sql_]; !slot) {
        slot = stmt_;
        return;
      }
    }
    sqlite3_finalize(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, bool value) {
    sqlite3_bind_int(stmt_, index, value ? 1 : 0);
    return *this;
  }
  Statement& bindInteger(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& bindBlob(int index, const std::optional<std::string>& bytes) {
    if (bytes) {
      sqlite3_bind_blob(stmt_, index, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc != SQLITE_DONE) {
      throw std::runtime_error(std::string("item table: ") + sqlite3_errmsg(db_));
    }
    return false;
  }
  std::string text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  bool flag(int column) const { return sqlite3_column_int(stmt_, column) != 0; }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<std::string> blob(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  ItemRow row() const {
    ItemRow r;
    r.identifier = text(0);
    r.path = text(1);
    r.materialized = flag(2);
    r.dirty = flag(3);
    r.pending = flag(4);
    r.content = blob(5);
    r.name = text(6);
    r.parent = text(7);
    r.folder = flag(8);
    r.contentVersion = blob(9);
    r.metadataVersion = blob(10);
    r.reported = text(11);
    r.refusal = text(12);
    return r;
  }

 private:
  sqlite3* db_;
  std::string sql_;
  Prepared* prepared_;
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kColumns =
    "identifier, path, materialized, dirty, pending, content, name, parent, folder, content_version, "
    "metadata_version, reported, refusal";

// Columns added since the first form of the table, with what older rows hold.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"name", "TEXT NOT NULL DEFAULT ''"},
    {"parent", "TEXT NOT NULL DEFAULT ''"},
    {"folder", "INTEGER NOT NULL DEFAULT 0"},
    {"content_version", "BLOB"},
    {"metadata_version", "BLOB"},
    {"reported", "TEXT NOT NULL DEFAULT ''"},
    {"refusal", "TEXT NOT NULL DEFAULT ''"},
    // The size the report gives a file (reportedSizeOf its `reported`), kept as the row is
    // written: a folder's listing reads the sizes of all its files, and reading them out of each
    // report cost more than the rest of the listing.
    {"reported_size", "INTEGER"},
};

// The size `reported` (a report's JSON) gives: its non-negative whole documentSize, else NULL.
std::string reportedSizeOf(const char* reported) {
  const std::string r = reported;
  return "CASE WHEN json_valid(" + r + ") AND json_type(" + r +
         ", '$.documentSize') = 'integer' AND json_extract(" + r +
         ", '$.documentSize') >= 0 THEN json_extract(" + r + ", '$.documentSize') END";
}

// The materialized set follows the rows through triggers. A row written with INSERT OR REPLACE
// fires the insert trigger only (recursive triggers stay off), which compares the new row with
// the set; a deleted row leaves the set.
constexpr const char* kMaterializedSchema =
    "CREATE TABLE IF NOT EXISTS materialized (identifier TEXT PRIMARY KEY NOT NULL, "
    "generation INTEGER NOT NULL, present INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS materialized_generation ON materialized(generation);"
    "CREATE TABLE IF NOT EXISTS materialized_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "epoch TEXT NOT NULL, generation INTEGER NOT NULL, floor INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS items_materialized_insert AFTER INSERT ON items "
    "WHEN (NEW.materialized != 0) != COALESCE((SELECT present FROM materialized WHERE identifier = "
    "NEW.identifier), 0) BEGIN "
    "UPDATE materialized_state SET generation = generation + 1; "
    "INSERT OR REPLACE INTO materialized (identifier, generation, present) VALUES (NEW.identifier, "
    "(SELECT generation FROM materialized_state), NEW.materialized != 0); END;"
    "CREATE TRIGGER IF NOT EXISTS items_materialized_update AFTER UPDATE OF materialized ON items "
    "WHEN (NEW.materialized != 0) != COALESCE((SELECT present FROM materialized WHERE identifier = "
    "NEW.identifier), 0) BEGIN "
    "UPDATE materialized_state SET generation = generation + 1; "
    "INSERT OR REPLACE INTO materialized (identifier, generation, present) VALUES (NEW.identifier, "
    "(SELECT generation FROM materialized_state), NEW.materialized != 0); END;"
    "CREATE TRIGGER IF NOT EXISTS items_materialized_delete AFTER DELETE ON items "
    "WHEN COALESCE((SELECT present FROM materialized WHERE identifier = OLD.identifier), 0) = 1 BEGIN "
    "UPDATE materialized_state SET generation = generation + 1; "
    "UPDATE materialized SET present = 0, generation = (SELECT generation FROM materialized_state) "
    "WHERE identifier = OLD.identifier; END;";

// Removals remembered for change enumerations; an observer further behind starts over.
constexpr std::size_t kKeptRemovals = 10'000;

std::string newEpoch() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string epoch;
  for (int i = 0; i < 16; ++i) {
    epoch += "0123456789abcdef"[digit(device)];
  }
  return epoch;
}

}  // namespace

fs::path stateRoot() {
  return applicationSupport() / "kivfpd";
}

fs::path domainSupportFolder(const std::string& identifier) {
  return applicationSupport() / "FileProvider" / identifier;
}

fs::path preservedFolder() {
  return stateRoot() / "Preserved";
}

fs::path cloudStorageFolder() {
  return homeFolder() / "Library" / "CloudStorage";
}

std::vector<DomainRecord> loadDomains() {
  std::ifstream in(stateRoot() / "domains.json");
  if (!in) {
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  const wire::Json json = wire::Json::parse(text.str(), nullptr, false);
  std::vector<DomainRecord> result;
  if (!json.is_object() || !json.contains("domains") || !json["domains"].is_array()) {
    return result;
  }
  for (const auto& entry : json["domains"]) {
    try {
      DomainRecord record;
      record.domain = wire::domainFromJson(entry.at("domain"));
      record.owner = entry.at("owner").get<std::string>();
      record.folder = entry.at("folder").get<std::string>();
      record.disconnectReason = entry.value("disconnectReason", std::string());
      record.disconnectOptions = entry.value("disconnectOptions", 0u);
      result.push_back(std::move(record));
    } catch (const wire::Json::exception&) {
      // A damaged entry is dropped rather than taking the other domains with it.
    }
  }
  return result;
}

void saveDomains(const std::vector<DomainRecord>& domains) {
  wire::Json list = wire::Json::array();
  for (const auto& record : domains) {
    list.push_back({{"domain", wire::toJson(record.domain)},
                    {"owner", record.owner},
                    {"folder", record.folder.string()},
                    {"disconnectReason", record.disconnectReason},
                    {"disconnectOptions", record.disconnectOptions}});
  }
  writeFileAtomic(stateRoot() / "domains.json", wire::Json{{"version", 1}, {"domains", list}}.dump(2));
}

bool providerRegistered(std::string_view application) {
  std::error_code ec;
  return wire::isPathComponent(application) &&
         fs::is_regular_file(stateRoot() / "extensions" / (std::string(application) + ".plist"), ec);
}

void registerProvider(std::string_view application, const fs::path& extension) {
  if (!wire::isPathComponent(application)) {
    throw std::invalid_argument("not an application identifier: " + std::string(application));
  }
  const fs::path folder = stateRoot() / "extensions";
  fs::create_directories(folder);
  writePlistAtomic(folder / (std::string(application) + ".plist"), Dict{{"Path", Value(extension.string())}});
}

void unregisterProvider(std::string_view application) {
  if (wire::isPathComponent(application)) {
    std::error_code ec;
    fs::remove(stateRoot() / "extensions" / (std::string(application) + ".plist"), ec);
  }
}

ItemTable::ItemTable(const fs::path& file) {
  fs::create_directories(file.parent_path());
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the item table " + file.string() + ": " + why);
  }
  sqlite3_busy_timeout(db_, 5000);
  commits_ = std::make_shared<CommitLog>(file);
  try {
    // A listing commits once a page, and every local edit commits: with a write-ahead log a commit
    // is one append to the log, kept whatever becomes of the process. The log reaches the disk
    // when the table's user asks (commits()), once for many commits, and at each checkpoint.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // In place of the checkpoint a commit makes at every thousand pages: see CommitLog.
    sqlite3_wal_hook(db_, walCommitted, commits_.get());
    exec(
        "CREATE TABLE IF NOT EXISTS items (identifier TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, "
        "materialized INTEGER NOT NULL, dirty INTEGER NOT NULL, pending INTEGER NOT NULL, content BLOB)");
    exec("CREATE INDEX IF NOT EXISTS items_path ON items(path)");
    std::set<std::string> present;
    {
      Statement info(db_, "PRAGMA table_info(items)");
      while (info.step()) {
        present.insert(info.text(1));
      }
    }
    for (const auto& [column, type] : kAddedColumns) {
      if (!present.count(column)) {
        exec((std::string("ALTER TABLE items ADD COLUMN ") + column + " " + type).c_str());
      }
    }
    if (!present.count("reported_size")) {
      exec(("UPDATE items SET reported_size = " + reportedSizeOf("reported")).c_str());
    }
    exec("CREATE INDEX IF NOT EXISTS items_parent ON items(parent)");
    exec("CREATE INDEX IF NOT EXISTS items_pending ON items(pending) WHERE pending != 0");
    exec("CREATE TABLE IF NOT EXISTS anchors (container TEXT PRIMARY KEY NOT NULL, anchor BLOB NOT NULL)");
    transaction([&] {
      exec(kMaterializedSchema);
      bool started = false;
      {
        Statement s(db_, "SELECT 1 FROM materialized_state");
        started = s.step();
      }
      if (!started) {
        // A table from before the set was kept: what is materialized now is its first state.
        Statement state(db_,
                        "INSERT INTO materialized_state (id, epoch, generation, floor) VALUES (1, ?1, 1, 1)");
        state.bind(1, newEpoch());
        state.step();
        exec(
            "INSERT OR REPLACE INTO materialized (identifier, generation, present) "
            "SELECT identifier, 1, 1 FROM items WHERE materialized != 0");
      }
    });
    forgetOldRemovals(kKeptRemovals);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

CommitLog::CommitLog(const fs::path& table) : table_(table), file_(table.string() + "-wal") {}

CommitLog::~CommitLog() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  sqlite3_close(checkpointer_);
}

void CommitLog::committed(int pages) {
  if (pages < checkpointedAt_) {
    checkpointedAt_ = 0;  // the log started over
  }
  if (pages - checkpointedAt_ < kCheckpointPages || checkpointing_.exchange(true)) {
    return;
  }
  checkpointedAt_ = pages;
  dispatch::Queue::global().async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->checkpoint();
    }
  });
}

void CommitLog::checkpoint() {
  std::lock_guard<std::mutex> lock(checkpointMutex_);
  if (!checkpointer_ &&
      (sqlite3_open_v2(table_.c_str(), &checkpointer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                       nullptr) != SQLITE_OK ||
       sqlite3_exec(checkpointer_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)) {
    sqlite3_close(checkpointer_);
    checkpointer_ = nullptr;  // the commits' own checkpoints keep the log bounded
  }
  if (checkpointer_) {
    // Beside the table's commits, which go on meanwhile; what it cannot carry over now waits for
    // the next one.
    sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  checkpointing_ = false;
}

void CommitLog::sync() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A sync that starts after this ask covers it: one under way now may have started before the
  // caller's commit.
  const std::uint64_t asked = ++syncsAsked_;
  while (syncsCovered_ < asked) {
    if (syncing_) {
      syncEnded_.wait(lock);
      continue;
    }
    syncing_ = true;
    const std::uint64_t covers = syncsAsked_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      syncOnce();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    syncing_ = false;
    if (!failure) {
      syncsCovered_ = std::max(syncsCovered_, covers);
    }
    // On a failure, each caller that waited tries for itself.
    syncEnded_.notify_all();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

void CommitLog::syncOnce() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return;  // no log: every commit is in the table's file, which the last checkpoint synced
    }
    throw std::system_error(errno, std::generic_category(), "cannot find " + file_.string());
  }
  if (fd_ < 0 || st.st_dev != device_ || st.st_ino != inode_) {
    // The log is made when the table is opened; its name reaches the disk with its first sync.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + file_.string());
    }
    const int folder = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    struct stat opened {};
    if (::fstat(fd_, &opened) == 0) {
      device_ = opened.st_dev;
      inode_ = opened.st_ino;
    }
  }
  if (::fdatasync(fd_) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot write " + file_.string() + " to the disk");
  }
}

ItemTable::~ItemTable() {
  for (auto& [sql, statement] : prepared_) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(db_);
}

fs::path ItemTable::fileFor(const std::string& domainIdentifier) {
  return stateRoot() / "items" / (domainIdentifier + ".db");
}

void ItemTable::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("item table: " + why);
  }
}

std::optional<ItemRow> ItemTable::byIdentifier(const std::string& identifier) {
  Statement s(db_, (std::string("SELECT ") + kColumns + " FROM items WHERE identifier = ?1"), &prepared_);
  s.bind(1, identifier);
  return s.step() ? std::optional<ItemRow>(s.row()) : std::nullopt;
}

std::optional<ItemRow> ItemTable::byPath(const std::string& path) {
  Statement s(db_, (std::string("SELECT ") + kColumns + " FROM items WHERE path = ?1"), &prepared_);
  s.bind(1, path);
  return s.step() ? std::optional<ItemRow>(s.row()) : std::nullopt;
}

std::optional<ItemRow> ItemTable::packageHolding(const std::string& path) {
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (auto row = byPath(path.substr(0, slash))) {
      return row->folder ? std::nullopt : std::move(row);
    }
  }
  return std::nullopt;
}

std::vector<ItemRow> ItemTable::all() {
  Statement s(db_, (std::string("SELECT ") + kColumns + " FROM items ORDER BY path"), &prepared_);
  std::vector<ItemRow> rows;
  while (s.step()) {
    rows.push_back(s.row());
  }
  return rows;
}

void ItemTable::put(const ItemRow& row) {
  Statement s(db_,
              (std::string("INSERT OR REPLACE INTO items (") + kColumns +
               ", reported_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, " +
               reportedSizeOf("?12") + ")")
                  .c_str(),
              &prepared_);
  s.bind(1, row.identifier)
      .bind(2, row.path)
      .bind(3, row.materialized)
      .bind(4, row.dirty)
      .bind(5, row.pending);
  s.bindBlob(6, row.content);
  s.bind(7, row.name).bind(8, row.parent).bind(9, row.folder);
  s.bindBlob(10, row.contentVersion).bindBlob(11, row.metadataVersion);
  s.bind(12, row.reported).bind(13, row.refusal);
  s.step();
}

bool ItemTable::remove(const std::string& identifier) {
  Statement s(db_, "DELETE FROM items WHERE identifier = ?1", &prepared_);
  s.bind(1, identifier);
  s.step();
  return sqlite3_changes(db_) > 0;
}

bool ItemTable::anyPendingAtOrBelow(const std::string& path) {
  // Only the pending rows are looked at (their own index), so that a wait costs what is pending,
  // not what the table holds. A prefix comparison rather than LIKE, so names holding '%' or '_'
  // match only themselves. A row whose path starts with '/' has left the domain's paths (an item
  // the user removed, whose deletion is still on its way): where it was is not known here, so
  // every wait waits for it.
  Statement s(db_,
              "SELECT 1 FROM items WHERE pending != 0 AND (?1 = '' OR path = ?1 OR "
              "substr(path, 1, length(?1) + 1) = ?1 || '/' OR substr(path, 1, 1) = '/') LIMIT 1",
              &prepared_);
  s.bind(1, path);
  return s.step();
}

std::vector<ItemRow> ItemTable::atOrBelow(const std::string& path) {
  std::vector<ItemRow> rows;
  if (path.empty()) {
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM items ORDER BY length(path), path",
                &prepared_);
    while (s.step()) {
      rows.push_back(s.row());
    }
    return rows;
  }
  // The path itself and the range of paths that start with it and a slash, both through the
  // paths' index: what a folder holds costs its own rows, whatever else the table holds. Paths
  // compare as their bytes, and '0' follows '/'.
  Statement s(db_,
              std::string("SELECT ") + kColumns + " FROM items WHERE path = ?1 OR (path >= ?2 AND path < ?3)",
              &prepared_);
  s.bind(1, path).bind(2, path + "/").bind(3, path + "0");
  while (s.step()) {
    rows.push_back(s.row());
  }
  // Shorter paths first: a parent comes before its children.
  std::sort(rows.begin(), rows.end(), [](const ItemRow& a, const ItemRow& b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
  });
  return rows;
}

std::vector<ItemRow> ItemTable::childrenOf(const std::string& parentIdentifier) {
  Statement s(db_, (std::string("SELECT ") + kColumns + " FROM items WHERE parent = ?1 ORDER BY name"),
              &prepared_);
  s.bind(1, parentIdentifier);
  std::vector<ItemRow> rows;
  while (s.step()) {
    rows.push_back(s.row());
  }
  return rows;
}

namespace {

// The size of a row that is a file not fetched yet: the reported size where it is a count of
// bytes, else that of the content kept for the fetch. NULL for other rows.
constexpr const char* kDatalessSize =
    "CASE WHEN materialized != 0 OR folder != 0 THEN NULL "
    "ELSE coalesce(reported_size, length(content), 0) END";

}  // namespace

std::optional<std::uint64_t> ItemTable::datalessSize(const std::string& path) {
  Statement s(db_, std::string("SELECT ") + kDatalessSize + " FROM items WHERE path = ?1", &prepared_);
  s.bind(1, path);
  if (!s.step() || s.isNull(0)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(s.integer(0));
}

std::vector<std::pair<std::string, std::uint64_t>> ItemTable::datalessSizesOf(
    const std::string& parentIdentifier) {
  Statement s(db_,
              std::string("SELECT path, ") + kDatalessSize +
                  " FROM items WHERE parent = ?1 AND materialized = 0 AND folder = 0",
              &prepared_);
  s.bind(1, parentIdentifier);
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  while (s.step()) {
    if (!s.isNull(1)) {
      sizes.emplace_back(s.text(0), static_cast<std::uint64_t>(s.integer(1)));
    }
  }
  return sizes;
}

bool ItemTable::hasChildren(const std::string& parentIdentifier) {
  Statement s(db_, "SELECT 1 FROM items WHERE parent = ?1 LIMIT 1", &prepared_);
  s.bind(1, parentIdentifier);
  return s.step();
}

std::vector<std::string> ItemTable::settledChildrenOf(const std::string& parentIdentifier) {
  Statement s(db_, "SELECT identifier FROM items WHERE parent = ?1 AND pending = 0 AND dirty = 0",
              &prepared_);
  s.bind(1, parentIdentifier);
  std::vector<std::string> identifiers;
  while (s.step()) {
    identifiers.push_back(s.text(0));
  }
  return identifiers;
}

std::optional<std::string> ItemTable::anchor(const std::string& container) {
  Statement s(db_, "SELECT anchor FROM anchors WHERE container = ?1", &prepared_);
  s.bind(1, container);
  return s.step() ? s.blob(0) : std::nullopt;
}

void ItemTable::setAnchor(const std::string& container, const std::optional<std::string>& anchor) {
  if (!anchor) {
    Statement s(db_, "DELETE FROM anchors WHERE container = ?1", &prepared_);
    s.bind(1, container);
    s.step();
    return;
  }
  Statement s(db_, "INSERT OR REPLACE INTO anchors (container, anchor) VALUES (?1, ?2)", &prepared_);
  s.bind(1, container);
  s.bindBlob(2, anchor);
  s.step();
}

MaterializedState ItemTable::materializedState() {
  Statement s(db_, "SELECT epoch, generation, floor FROM materialized_state", &prepared_);
  MaterializedState state;
  if (s.step()) {
    state.epoch = s.text(0);
    state.generation = static_cast<std::uint64_t>(s.integer(1));
    state.floor = static_cast<std::uint64_t>(s.integer(2));
  }
  return state;
}

std::vector<ItemRow> ItemTable::materializedAfter(const std::string& after, std::size_t limit) {
  Statement s(db_,
              std::string("SELECT ") + kColumns +
                  " FROM items WHERE identifier > ?1 AND identifier IN (SELECT identifier FROM materialized "
                  "WHERE present = 1) ORDER BY identifier LIMIT ?2",
              &prepared_);
  s.bind(1, after).bindInteger(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<ItemRow> rows;
  while (s.step()) {
    rows.push_back(s.row());
  }
  return rows;
}

std::vector<MaterializedChange> ItemTable::materializedChangesAfter(std::uint64_t generation,
                                                                    std::size_t limit) {
  std::vector<MaterializedChange> changes;
  {
    Statement s(db_,
                "SELECT identifier, generation, present FROM materialized WHERE generation > ?1 "
                "ORDER BY generation LIMIT ?2",
                &prepared_);
    s.bindInteger(1, static_cast<std::int64_t>(std::min<std::uint64_t>(generation, INT64_MAX)))
        .bindInteger(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    while (s.step()) {
      changes.push_back(
          MaterializedChange{s.text(0), static_cast<std::uint64_t>(s.integer(1)), s.flag(2), {}});
    }
  }
  for (auto& change : changes) {
    if (change.present) {
      change.row = byIdentifier(change.identifier);
    }
  }
  return changes;
}

void ItemTable::forgetOldRemovals(std::size_t keep) {
  std::optional<std::int64_t> newestForgotten;
  {
    Statement s(db_,
                "SELECT generation FROM materialized WHERE present = 0 ORDER BY generation DESC LIMIT 1 "
                "OFFSET ?1",
                &prepared_);
    s.bindInteger(1, static_cast<std::int64_t>(std::min<std::size_t>(keep, INT64_MAX)));
    if (s.step()) {
      newestForgotten = s.integer(0);
    }
  }
  if (!newestForgotten) {
    return;
  }
  transaction([&] {
    Statement forget(db_, "DELETE FROM materialized WHERE present = 0 AND generation <= ?1");
    forget.bindInteger(1, *newestForgotten);
    forget.step();
    Statement floor(db_, "UPDATE materialized_state SET floor = max(floor, ?1)");
    floor.bindInteger(1, *newestForgotten);
    floor.step();
  });
}

void ItemTable::transaction(const std::function<void()>& body) {
  const bool nested = transactionDepth_ > 0;
  exec(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
  ++transactionDepth_;
  try {
    body();
  } catch (...) {
    --transactionDepth_;
    sqlite3_exec(db_, nested ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  --transactionDepth_;
  exec(nested ? "RELEASE nested" : "COMMIT");
}

}  // namespace kiv::platform::fileprovider::store
