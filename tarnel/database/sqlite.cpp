/*
 * Wraps SQLite's C calls so that failed opens, prepares, steps, resets and binds surface as
 * exceptions carrying the connection's message. A statement is prepared on an open connection,
 * filled through its binder, stepped, and read while it stands on a row; to run again it must be
 * reset before new values are bound. Binder and reader only borrow the statement's handle, so
 * neither may be used after the statement is gone.
 */
#include "tarnel/database/sqlite.h"

#include <sqlite3.h>

#include <cstring>

namespace kiv::io::sqlite {

error make_error(int resultCode, sqlite3* connection) {
  const char* text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(resultCode);
  return error(resultCode, std::string("SQLite error: ") + (text != nullptr ? text : ""));
}

namespace impl {
void destroy_text(void* text) {
  delete[] static_cast<char*>(text);
}
}  // namespace impl

namespace {
// A null data pointer would bind SQL NULL; an empty text must stay an empty text.
const char* nonNull(std::string_view value) {
  return value.data() != nullptr ? value.data() : "";
}
}  // namespace

db::db(std::string_view path, int flags) {
  const int result = sqlite3_open_v2(path.data(), &handle_, flags, nullptr);
  if (result != SQLITE_OK) {
    // The message must be built before the handle closes, since its text belongs to the
    // connection. The destructor does not run when a constructor throws, hence the explicit close.
    error failure = make_error(result, handle_);
    // SQLite usually allocates a handle even when the open fails; it must not leak.
    close();
    throw failure;
  }
}

db::~db() {
  close();
}

void db::close() noexcept {
  if (handle_ != nullptr) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

void db::execText(const char* sql) {
  stmt statement(*this, std::string_view(sql, std::strlen(sql)));
  while (statement.step()) {
  }
}

stmt::stmt(db& connection, std::string_view sql) {
  const int result =
      sqlite3_prepare_v2(connection.handle(), nonNull(sql), static_cast<int>(sql.size()), &handle_, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
    throw make_error(result, connection.handle());
  }
}

stmt::~stmt() {
  if (handle_ != nullptr) {
    sqlite3_finalize(handle_);
  }
}

bool stmt::step() {
  const int result = sqlite3_step(handle_);
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    return false;
  }
  throw make_error(result, sqlite3_db_handle(handle_));
}

void stmt::reset() {
  // After a failed step, SQLite's reset reports that step's error again, so this can throw
  // although the statement was reset.
  const int result = sqlite3_reset(handle_);
  if (result != SQLITE_OK) {
    throw make_error(result, sqlite3_db_handle(handle_));
  }
}

namespace {
void check(int result, sqlite3_stmt* handle) {
  if (result != SQLITE_OK) {
    throw make_error(result, sqlite3_db_handle(handle));
  }
}
}  // namespace

stmt::binder& stmt::binder::int64(std::uint32_t index, std::int64_t value) {
  check(sqlite3_bind_int64(handle_, static_cast<int>(index), value), handle_);
  return *this;
}

stmt::binder& stmt::binder::int32(std::int32_t index, std::int32_t value) {
  check(sqlite3_bind_int(handle_, index, value), handle_);
  return *this;
}

stmt::binder& stmt::binder::text(std::uint32_t index, std::string_view value) {
  // Even for size 0 this yields a non-null pointer, so empty text is bound as empty text and not
  // as NULL.
  char* copy = new char[value.size()];
  if (!value.empty()) {
    std::memcpy(copy, value.data(), value.size());
  }
  // SQLite releases the copy through destroy_text, also when the bind fails.
  check(sqlite3_bind_text64(handle_, static_cast<int>(index), copy, value.size(), &impl::destroy_text,
                            SQLITE_UTF8),
        handle_);
  return *this;
}

stmt::binder& stmt::binder::text_ref(std::uint32_t index, std::string_view value) {
  check(sqlite3_bind_text64(handle_, static_cast<int>(index), nonNull(value), value.size(), SQLITE_STATIC,
                            SQLITE_UTF8),
        handle_);
  return *this;
}

stmt::binder& stmt::binder::null(std::uint32_t index) {
  check(sqlite3_bind_null(handle_, static_cast<int>(index)), handle_);
  return *this;
}

std::string stmt::reader::text(int column) const {
  // Fetch the text before its size: the call may convert the value, and the size must describe the
  // converted form. An integer 40000 becomes "40000", 5 bytes.
  const unsigned char* data = sqlite3_column_text(handle_, column);
  const int size = sqlite3_column_bytes(handle_, column);
  if (data == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string_view stmt::reader::textView(int column) const {
  const unsigned char* data = sqlite3_column_text(handle_, column);
  // Same order as in text(), for the same reason.
  const int size = sqlite3_column_bytes(handle_, column);
  if (data == nullptr) {
    return std::string_view();
  }
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t stmt::reader::int64(int column) const {
  // NULL reads as 0 here; only isNull tells the two apart.
  return sqlite3_column_int64(handle_, column);
}

std::int32_t stmt::reader::int32(int column) const {
  // Keeps the low 32 bits of a larger value: 4294967297 reads as 1.
  return sqlite3_column_int(handle_, column);
}

bool stmt::reader::isNull(int column) const {
  return sqlite3_column_type(handle_, column) == SQLITE_NULL;
}

transaction::transaction(db& connection) : connection_(connection) {
  // If this throws, the destructor never runs, so no rollback is sent for a transaction that did
  // not begin.
  connection_.exec("BEGIN TRANSACTION");
  committed_ = false;
}

transaction::~transaction() {
  if (!committed_) {
    // An exception leaving a destructor would end the program.
    try {
      connection_.exec("ROLLBACK TRANSACTION");
    } catch (...) {
      // A failed rollback leaves nothing to undo here: SQLite ends the transaction itself
      // on the errors that make ROLLBACK fail.
    }
  }
}

void transaction::commit() {
  connection_.exec("COMMIT TRANSACTION");
  // Set only after COMMIT succeeds; if it throws, the destructor still tries to roll back.
  committed_ = true;
}

}  // namespace kiv::io::sqlite
