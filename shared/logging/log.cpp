// Provisional sink until the boost.log set-up lands: records at info and above go to
// standard error. Replaced by logger.cpp.
#include "shared/logging/log.h"

#include <iostream>

namespace kiv::logging {

bool isEnabled(Level level) noexcept { return level >= Level::info; }

void write(Level, const char*, int, const char* function, std::string_view message) noexcept {
  try {
    std::cerr << "[" << function << "] " << message << '\n';
  } catch (...) {
  }
}

}  // namespace kiv::logging
