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

}  // namespace kiv::devicetrust::text
