// The installer helper's entry and end records of each operation: "Enter" with an optional
// detail, and "Exit with " followed by the result, at information level.
#pragma once

#include <string>
#include <string_view>

#include "shared/logging/lumshims.h"

namespace kiv::installer {

inline std::string resultText(bool value) {
  return value ? "true" : "false";
}
inline std::string resultText(std::string_view text) {
  return std::string(text);
}
// A literal is a text, not a pointer's truth.
inline std::string resultText(const char* text) {
  return std::string(text);
}

}  // namespace kiv::installer

#define KIV_INSTALLER_ENTER(detail) ::kiv::logging::log_enter(detail, __FILE__, __LINE__, __func__)
#define KIV_INSTALLER_EXIT(result) \
  ::kiv::logging::log_exit("with " + ::kiv::installer::resultText(result), __FILE__, __LINE__, __func__)
