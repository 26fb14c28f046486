// Times a piece of work: logs "Starting <what>" now and "Finished <what> in: <n>ms" when the
// scope ends normally.
#pragma once

#include <chrono>
#include <string>

namespace kiv::logging {

class LogTime {
 public:
  // `file`, `function` and `line` are the caller's (__FILE__, __func__, __LINE__).
  LogTime(std::string what, std::string file, std::string function, int line);
  // Logs nothing while an exception thrown inside the timed scope is propagating.
  ~LogTime();
  LogTime(const LogTime&) = delete;
  LogTime& operator=(const LogTime&) = delete;

 private:
  std::string what_;
  std::string file_;
  std::string function_;
  int line_;
  int uncaughtAtStart_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kiv::logging
