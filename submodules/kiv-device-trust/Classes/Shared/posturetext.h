// Small text helpers the device-trust checks share.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace kiv::devicetrust::text {

// ASCII letters lower-cased, as the checks compare names and digests.
inline std::string lowered(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// The text split at "\n" (a final line without one included, so "" gives one empty line).
inline std::vector<std::string> lines(const std::string& value) {
  std::vector<std::string> all;
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find('\n', start);
    all.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return all;
    }
    start = end + 1;
  }
}

// Whether the JSON text's arrays and objects nest at most `levels` deep. A lexical count, without
// parsing: the text is walked once, before any recursive walk of its values (writing them out,
// for one) could exhaust the stack.
inline bool nestsAtMost(const std::string& json, std::size_t levels) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The deepest nesting a request may have: requests are a few levels deep.
inline constexpr std::size_t kMaxRequestNesting = 64;

}  // namespace kiv::devicetrust::text
