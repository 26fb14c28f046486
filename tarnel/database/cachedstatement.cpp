#include "tarnel/database/cachedstatement.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>

#include "shared/threads/mutex.h"

namespace kiv {

namespace {

// The cached statements of each connection, for releaseAll. Only construction, destruction
// and releaseAll touch it, never a use; the lock covers connections used on different threads.
Mutex registryMutex;

std::unordered_multimap<const io::sqlite::db*, CachedStatement*>& registry() KIV_REQUIRES(registryMutex) {
  static std::unordered_multimap<const io::sqlite::db*, CachedStatement*> statements;
  return statements;
}

}  // namespace

CachedStatement::CachedStatement(io::sqlite::db& connection, std::string_view sql)
    : db_(connection), sql_(sql) {
  const MutexLock lock(registryMutex);
  registry().emplace(&db_, this);
}

CachedStatement::~CachedStatement() {
  const MutexLock lock(registryMutex);
  auto [first, last] = registry().equal_range(&db_);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == this) {
      registry().erase(entry);
      break;
    }
  }
}

void CachedStatement::releaseAll(const io::sqlite::db& connection) {
  const MutexLock lock(registryMutex);
  auto [first, last] = registry().equal_range(&connection);
  for (auto entry = first; entry != last; ++entry) {
    CachedStatement& cached = *entry->second;
    if (!cached.inUse_) {
      cached.statement_.reset();
      cached.preparedOn_ = nullptr;
    }
  }
}

CachedStatement::Use::Use(CachedStatement& owner) : owner_(&owner), statement_(&*owner.statement_) {
  owner_->inUse_ = true;
}

CachedStatement::Use::Use(io::sqlite::db& connection, std::string_view sql) {
  own_.emplace(connection, sql);
  statement_ = &*own_;
}

CachedStatement::Use::~Use() {
  // The result repeats the error of a failed step, which has already been thrown.
  sqlite3_reset(statement_->handle());
  sqlite3_clear_bindings(statement_->handle());
  if (owner_ != nullptr) {
    owner_->inUse_ = false;
  }
}

CachedStatement::Use CachedStatement::use() {
  if (inUse_) {
    return Use(db_, sql_);
  }
  if (!statement_ || preparedOn_ != db_.handle()) {
    statement_.reset();
    preparedOn_ = nullptr;
    // SQLite does not check a connection handle it is given: a closed one would be read through null.
    if (db_.handle() == nullptr) {
      throw io::sqlite::make_error(SQLITE_MISUSE, nullptr);
    }
    statement_.emplace(db_, sql_);
    preparedOn_ = db_.handle();
  }
  return Use(*this);
}

}  // namespace kiv
