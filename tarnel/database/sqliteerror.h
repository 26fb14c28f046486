// The error of the SQLite access layer: the result code of the failing call and
// "SQLite error: " with the connection's message. Light on purpose, so that exception
// reporting can recognise it without pulling in sqlite3.h.
#pragma once

#include <exception>
#include <string>
#include <utility>

struct sqlite3;

namespace kiv::io::sqlite {

// Derives from the standard exception only; callers decide by `code` (5 busy,
// 11 corrupt, 26 not a database).
class error : public std::exception {
 public:
  error(int resultCode, std::string message) : code(resultCode), message_(std::move(message)) {}
  // The message is taken from `connection` when given (its latest failure), otherwise from
  // SQLite's generic text for the code.
  error(int resultCode, sqlite3* connection) : error(resultCode, create_message(resultCode, connection)) {}

  const char* what() const noexcept override { return message_.c_str(); }

  // "SQLite error: " followed by the connection's message, or by the code's generic text.
  static std::string create_message(int resultCode, sqlite3* connection);

  // The SQLite result code exactly as the failing call returned it.
  int code;

 private:
  std::string message_;
};

}  // namespace kiv::io::sqlite
