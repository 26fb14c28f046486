// The error of the SQLite access layer: the result code of the failing call and
// "SQLite error: " with the connection's message. It lives with the engine's exceptions, light
// on purpose, so that exception reporting recognises it without depending on the database.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kiv::io::sqlite {

// Derives from the standard exception only; callers decide by `code` (5 busy,
// 11 corrupt, 26 not a database).
class error : public std::exception {
 public:
  error(int resultCode, std::string message) : code(resultCode), message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }

  // The SQLite result code exactly as the failing call returned it.
  int code;

 private:
  std::string message_;
};

}  // namespace kiv::io::sqlite
