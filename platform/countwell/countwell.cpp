/*
 * Keeps metrics in an SQLite table and sends them in batches through a post callback supplied by
 * the caller. RecordMetric() stores a row and, once enough are pending, schedules postPending() on
 * a serial queue; rows are deleted only after the endpoint has accepted them, so unsent ones
 * survive a restart. One mutex guards the shared state and is released while a post is under way.
 * InitializeCountwell() has to succeed first, as metrics recorded without an open database are
 * dropped, and ShutdownCountwell() makes a last attempt to send.
 */
#include "platform/countwell/countwell.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/paths.h"

namespace kiv::platform::countwell {

namespace {

using Json = nlohmann::json;

struct Library {
  std::mutex mutex;  // guards everything below
  sqlite3* db = nullptr;
  std::string deviceId, applicationName, applicationVersion, endpointUrl;
  HttpPostCallback httpPost = nullptr;
  LogCallback log = nullptr;
  // Counts stored rows towards the next batch; compared with kBatchSize after each insert.
  int pending = 0;
  // Set while a post is scheduled or under way, so that further metrics do not schedule another
  // one.
  bool posting = false;
  std::shared_ptr<dispatch::Queue> queue;
};

// Created on first use and never deleted, so it still exists for calls made while static objects
// are destroyed at exit.
Library& library() {
  static Library* l = new Library;
  return *l;
}

std::string text(const char* s) {
  return s ? s : "";
}

// The callers hold the mutex, so the log callback must not call back into this module: the mutex
// is not recursive and the thread would block itself.
void say(Library& l, unsigned level, const std::string& message, const char* function, int line) {
  if (l.log) {
    l.log(nullptr, level, message.c_str(), function, static_cast<unsigned>(line), __FILE__);
  }
}

// Reads a flat list of key, value, key, value, ended by a null. A null array gives an empty
// object, a last key without a value is dropped, and a repeated key keeps its last value: {"a",
// "1", "b", null} becomes {"a":"1"}.
Json pairs(const char* const* array) {
  Json object = Json::object();
  for (std::size_t i = 0; array && array[i] && array[i + 1]; i += 2) {
    object[array[i]] = array[i + 1];
  }
  return object;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Posts every pending row as one batch and deletes those the endpoint took. Requires the mutex
// held on entry; releases it around the post.
void postPending(Library& l, std::unique_lock<std::mutex>& lock) {
  if (!l.db || !l.httpPost) {
    return;
  }
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(l.db,
                         "SELECT id, time, module, name, type, count, kv, tags FROM metrics ORDER BY id", -1,
                         &select, nullptr) != SQLITE_OK) {
    return;
  }
  Json batch = {{"deviceId", l.deviceId},
                {"application", l.applicationName},
                {"version", l.applicationVersion},
                {"metrics", Json::array()}};
  std::int64_t lastId = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    // The rows come in order of id, so after the loop this is the highest id in the batch and
    // marks what may be deleted.
    lastId = sqlite3_column_int64(select, 0);
    const auto column = [&](int i) {
      const unsigned char* t = sqlite3_column_text(select, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    batch["metrics"].push_back({{"time", sqlite3_column_double(select, 1)},
                                {"module", column(2)},
                                {"name", column(3)},
                                {"type", sqlite3_column_int(select, 4)},
                                {"count", sqlite3_column_int(select, 5)},
                                {"keyValues", Json::parse(column(6), nullptr, false)},
                                {"tags", Json::parse(column(7), nullptr, false)}});
  }
  sqlite3_finalize(select);
  if (batch["metrics"].empty()) {
    return;
  }
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  const std::string body = batch.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Copied while the lock is held, because the shared fields may change once it is released.
  const std::string url = l.endpointUrl;
  const HttpPostCallback post = l.httpPost;
  const char* headers[] = {"Content-Type", "application/json", nullptr, nullptr};
  l.posting = true;
  lock.unlock();
  const std::int32_t status = post(nullptr, url.c_str(), body.c_str(), headers);
  lock.lock();
  l.posting = false;
  // The lock was free during the post, so a shutdown on another thread may have closed the
  // database.
  if (!l.db) {
    return;
  }
  if (status >= 200 && status < 300) {
    sqlite3_stmt* remove = nullptr;
    // Rows stored during the post have higher ids and stay. If the batch held ids 1 to 20 and row
    // 21 arrived meanwhile, only 1 to 20 go.
    if (sqlite3_prepare_v2(l.db, "DELETE FROM metrics WHERE id <= ?", -1, &remove, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(remove, 1, lastId);
      sqlite3_step(remove);
      sqlite3_finalize(remove);
    }
    l.pending = 0;
    say(l, 1, "posted " + std::to_string(batch["metrics"].size()) + " metrics", __func__, __LINE__);
  } else {
    // The rows and the pending count are left as they are, so the next recorded metric can
    // schedule another try.
    say(l, 2, "posting metrics failed with status " + std::to_string(status), __func__, __LINE__);
  }
}

}  // namespace

void InitializeCountwell(CountwellInit init) {
  Library& l = library();
  std::lock_guard<std::mutex> lock(l.mutex);
  // A second call while the database is open changes nothing, not even the callbacks.
  if (l.db) {
    return;
  }
  l.deviceId = text(init.deviceId);
  l.applicationName = text(init.applicationName);
  l.applicationVersion = text(init.applicationVersion);
  l.endpointUrl = text(init.endpointUrl);
  l.httpPost = init.httpPost;
  l.log = init.log;
  const std::filesystem::path path = sysPath(text(init.databasePath));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  sqlite3* db = nullptr;
  // The table is created only if the open succeeded. On failure `l.db` stays null, which is what
  // the other functions test. SQLite may hand out a handle even when opening fails, so it is
  // closed below; closing null does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK ||
      !exec(db,
            "CREATE TABLE IF NOT EXISTS metrics (id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL NOT NULL, "
            "module TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, count INTEGER NOT NULL, "
            "kv TEXT NOT NULL, tags TEXT NOT NULL)")) {
    say(l, 3,
        "cannot open the metrics database " + path.string() + ": " + (db ? sqlite3_errmsg(db) : "no memory"),
        __func__, __LINE__);
    sqlite3_close(db);
    return;
  }
  // Waits up to two seconds for a lock held by another connection before giving up.
  sqlite3_busy_timeout(db, 2000);
  l.db = db;
  l.queue = dispatch::Queue::serial("countwell.post");
  sqlite3_stmt* count = nullptr;
  // Rows left from an earlier run count towards the first batch.
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM metrics", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    l.pending = sqlite3_column_int(count, 0);
  }
  sqlite3_finalize(count);
}

void RecordMetric(const char* module, const char* name, int type, int count, const char* const* keyValues,
                  const char* const* tags) {
  Library& l = library();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (!l.db) {
    return;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(
          l.db, "INSERT INTO metrics (time, module, name, type, count, kv, tags) VALUES (?,?,?,?,?,?,?)", -1,
          &insert, nullptr) != SQLITE_OK) {
    return;
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string kv = pairs(keyValues).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string tagText = pairs(tags).dump(-1, ' ', false, Json::error_handler_t::replace);
  sqlite3_bind_double(insert, 1, now);
  // SQLITE_TRANSIENT makes SQLite take its own copy, needed here because the temporary string is
  // gone at the end of the statement.
  sqlite3_bind_text(insert, 2, text(module).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 3, text(name).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(insert, 4, type);
  sqlite3_bind_int(insert, 5, count);
  sqlite3_bind_text(insert, 6, kv.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 7, tagText.c_str(), -1, SQLITE_TRANSIENT);
  const bool stored = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  if (!stored) {
    say(l, 3, std::string("cannot store metric ") + text(name) + ": " + sqlite3_errmsg(l.db), __func__,
        __LINE__);
    return;
  }
  if (++l.pending >= kBatchSize && !l.posting) {
    l.posting = true;
    // The post runs on the queue, so the caller recording a metric does not wait for the network.
    l.queue->async([] {
      Library& lib = library();
      std::unique_lock<std::mutex> inner(lib.mutex);
      // Cleared first because postPending() can return early without touching the flag; left set,
      // it would keep further batches from being scheduled.
      lib.posting = false;
      postPending(lib, inner);
    });
  }
}

void ShutdownCountwell() {
  Library& l = library();
  std::shared_ptr<dispatch::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    // Only the pointer is taken under the lock. Waiting on the queue with the mutex held would
    // deadlock, since the queued block needs the same mutex.
    queue = l.queue;
  }
  if (queue) {
    queue->sync([] {});  // a batch on its way ends first
  }
  std::unique_lock<std::mutex> lock(l.mutex);
  // The last batch is sent on the calling thread. If it is not accepted, its rows stay in the
  // database for the next run.
  postPending(l, lock);
  if (l.db) {
    sqlite3_close(l.db);
    l.db = nullptr;
  }
  l.httpPost = nullptr;
  l.log = nullptr;
  l.pending = 0;
  l.queue.reset();
}

}  // namespace kiv::platform::countwell
