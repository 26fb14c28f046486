// A statement of fixed text that a table prepares once and runs on every call, for the
// statements that run once or more per created item or event, where preparing costs more than
// running.
#pragma once

#include <optional>
#include <string_view>

#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Used as its connection is: by one thread at a time, under the engine mutex.
class CachedStatement : private NonCopyable {
 public:
  // `sql` is a literal of the program: only the view is kept.
  CachedStatement(io::sqlite::db& connection, std::string_view sql);
  ~CachedStatement();

  // One run of the statement. It starts with no value bound, as a fresh statement does, and
  // is reset when the use ends, so that no read stays open between uses and no bound text is
  // referenced after it.
  class Use : private NonCopyable {
   public:
    ~Use();
    io::sqlite::stmt& operator*() { return *statement_; }
    io::sqlite::stmt* operator->() { return statement_; }

   private:
    friend class CachedStatement;
    explicit Use(CachedStatement& owner);
    Use(io::sqlite::db& connection, std::string_view sql);

    CachedStatement* owner_ = nullptr;
    std::optional<io::sqlite::stmt> own_;
    io::sqlite::stmt* statement_ = nullptr;
  };

  // Prepares at the first use, and again once the connection's handle changed (on a closed
  // connection this throws as a fresh prepare does). A use that starts while another of this
  // statement is still open gets a statement of its own. Throws io::sqlite::error.
  Use use();

  // Finalises the prepared statements of `connection` that no use holds, so that closing it
  // closes it at once (releasing its file lock) instead of when the last table goes. Their next
  // use prepares again.
  static void releaseAll(const io::sqlite::db& connection);

 private:
  io::sqlite::db& db_;
  std::string_view sql_;
  std::optional<io::sqlite::stmt> statement_;
  sqlite3* preparedOn_ = nullptr;
  bool inUse_ = false;
};

}  // namespace kiv
