#include "platform/foundation/formatters.h"

#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>

namespace kiv::platform {

namespace {

// `value` with at most `digits` fraction digits, trailing zeros and a bare point dropped.
std::string trimmedFixed(double value, int digits) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", digits, value);
  std::string text(buffer.data());
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') {
      text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
      text.pop_back();
    }
  }
  // Thousands separators, as the formatter groups whole parts.
  const auto point = text.find('.');
  std::size_t end = point == std::string::npos ? text.size() : point;
  for (std::size_t at = end; at > 3; at -= 3) {
    text.insert(at - 3, ",");
  }
  return text;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 0) {
    return "Zero KB";
  }
  if (bytes < 0) {
    // The most negative count has no positive twin: one byte less is the same text.
    return "-" + formatByteCount(bytes == INT64_MIN ? INT64_MAX : -bytes);
  }
  if (bytes == 1) {
    return "1 byte";
  }
  if (bytes < 1000) {
    return std::to_string(bytes) + " bytes";
  }
  struct Unit {
    const char* name;
    int digits;
  };
  static constexpr std::array<Unit, 6> kUnits = {Unit{"KB", 0}, Unit{"MB", 1}, Unit{"GB", 2},
                                                 Unit{"TB", 2}, Unit{"PB", 2}, Unit{"EB", 2}};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  for (;;) {
    // A value that rounds up to 1000 is shown in the next unit.
    const double scale = std::pow(10.0, kUnits[unit].digits);
    if (std::round(value * scale) / scale < 1000.0 || unit + 1 == kUnits.size()) {
      break;
    }
    value /= 1000.0;
    ++unit;
  }
  return trimmedFixed(value, kUnits[unit].digits) + " " + kUnits[unit].name;
}

std::string formatFullDate(std::int64_t secondsSince1970) {
  static constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
  static constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
  const time_t when = static_cast<time_t>(secondsSince1970);
  struct tm parts {};
  if (::localtime_r(&when, &parts) == nullptr) {
    return {};
  }
  return std::string(kWeekdays[static_cast<std::size_t>(parts.tm_wday) % 7]) + ", " +
         kMonths[static_cast<std::size_t>(parts.tm_mon) % 12] + " " + std::to_string(parts.tm_mday) + ", " +
         std::to_string(static_cast<std::int64_t>(parts.tm_year) + 1900);
}

double continuousSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kiv::platform
