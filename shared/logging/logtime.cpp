#include "shared/logging/logtime.h"

#include <exception>

#include "shared/logging/log.h"

namespace kiv::logging {

LogTime::LogTime(std::string what, std::string file, std::string function, int line)
    : what_(std::move(what)),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line),
      uncaughtAtStart_(std::uncaught_exceptions()),
      start_(std::chrono::steady_clock::now()) {
  write(Level::info, file_.c_str(), line_, function_.c_str(), "Starting " + what_);
}

LogTime::~LogTime() {
  // Compared with the count at construction, so that a LogTime made inside a destructor that
  // runs during unwinding still reports its own work.
  if (std::uncaught_exceptions() > uncaughtAtStart_) {
    return;
  }
  try {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    write(Level::info, file_.c_str(), line_, function_.c_str(),
          "Finished " + what_ + " in: " + std::to_string(ms) + "ms");
  } catch (...) {
  }
}

}  // namespace kiv::logging
