// The engine's thin layer over the SQLite C interface: connection, prepared statement with
// its parameter and column views, SQL transaction guard and a lazily stepping row iterator.
// Every call that does not succeed throws io::sqlite::error; nothing is cached, retried or
// locked here, so callers serialise their use of the one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnel/runtime/exception/sqliteerror.h"

// sqlite3.h stays out of this header: the database classes that include it are included widely.
struct sqlite3;
struct sqlite3_stmt;

namespace kiv::io::sqlite {

// The error of a failed call: "SQLite error: " followed by the latest message of `connection`
// when one is given, otherwise by SQLite's generic text for the code.
error make_error(int resultCode, sqlite3* connection);

namespace impl {
// Release function handed to SQLite for text copied by stmt::binder::text.
void destroy_text(void* text);
}  // namespace impl

class db {
 public:
  // `path` must be NUL-terminated: it reaches SQLite as a C string.
  db(std::string_view path, int flags);
  ~db();
  db(const db&) = delete;
  db& operator=(const db&) = delete;

  // Runs the first statement of a fixed text of the program and discards its rows. Taking
  // only literals keeps outside values out of SQL text: they go through stmt's binder.
  template <std::size_t N>
  void exec(const char (&literal)[N]) {
    execText(literal);
  }

  // The connection handle, null once closed.
  sqlite3* handle() const { return handle_; }

  // Closes the handle (the real close waits for the last statement to be finalised) and nulls
  // it; a no-op when already closed.
  void close() noexcept;

 private:
  void execText(const char* sql);

  sqlite3* handle_ = nullptr;
};

class stmt {
 public:
  stmt(db& connection, std::string_view sql);
  ~stmt();
  stmt(stmt&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  stmt& operator=(stmt&&) = delete;
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  // True on a row, false when done; every other result throws.
  bool step();
  // Makes the statement ready to step again; bound values stay bound.
  void reset();

  // Parameter indexes are 1-based, as in SQLite; each operation returns the binder so binds chain.
  class binder {
   public:
    explicit binder(sqlite3_stmt* handle) : handle_(handle) {}
    binder& int64(std::uint32_t index, std::int64_t value);
    binder& int32(std::int32_t index, std::int32_t value);
    // Copies the bytes: the caller's text may die before the statement is stepped.
    binder& text(std::uint32_t index, std::string_view value);
    // Binds the caller's bytes in place: they must outlive the statement's next step, reset or
    // finalisation.
    binder& text_ref(std::uint32_t index, std::string_view value);
    binder& null(std::uint32_t index);

   private:
    sqlite3_stmt* handle_;
  };

  // Column indexes are 0-based; reads the current row without error checks.
  class reader {
   public:
    explicit reader(sqlite3_stmt* handle) : handle_(handle) {}
    // Exactly the column's bytes (embedded NULs included); NULL reads as the empty text.
    std::string text(int column) const;
    // The same bytes without a copy: valid until the statement steps, resets or is finalised.
    std::string_view textView(int column) const;
    std::int64_t int64(int column) const;
    std::int32_t int32(int column) const;
    bool isNull(int column) const;

   private:
    sqlite3_stmt* handle_;
  };

  binder bind() { return binder(handle_); }
  reader read() { return reader(handle_); }
  sqlite3_stmt* handle() const { return handle_; }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// A plain deferred SQL transaction that rolls back when it leaves its scope uncommitted.
class transaction {
 public:
  explicit transaction(db& connection);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  void commit();
  bool isCommitted() const { return committed_; }

 private:
  db& connection_;
  bool committed_ = false;
};

// A single-pass iterator over the rows of one query, each turned into a Value by the mapper.
// It holds the first row's value straight after construction, or is already at the end.
template <typename Value, typename Mapper>
class SqliteStatementResultIterator {
 public:
  SqliteStatementResultIterator(db& connection, std::string_view sql, Mapper mapper,
                                const std::function<void(stmt&)>& bind = {})
      : statement_(connection, sql), mapper_(std::move(mapper)) {
    if (bind) {
      bind(statement_);
    }
    increment();
  }
  SqliteStatementResultIterator(SqliteStatementResultIterator&&) noexcept = default;

  void increment() {
    if (statement_.step()) {
      auto row = statement_.read();
      current_.emplace(mapper_(row));
    } else {
      current_.reset();
    }
  }
  SqliteStatementResultIterator& operator++() {
    increment();
    return *this;
  }

  bool atEnd() const { return !current_.has_value(); }
  explicit operator bool() const { return current_.has_value(); }
  const Value& operator*() const { return *current_; }
  const Value* operator->() const { return &*current_; }

 private:
  stmt statement_;
  std::optional<Value> current_;
  Mapper mapper_;
};

}  // namespace kiv::io::sqlite
