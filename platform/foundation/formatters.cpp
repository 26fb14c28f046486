/*
 * Turns byte counts, integers, durations and dates into English text, and reads two system clocks
 * as seconds. Both formatter classes choose units by testing their allowed-unit bits against a
 * constant table, and the order of each table matters to the choice. Whole numbers in byte counts
 * and durations go through formatGroupedInteger, so thousands are grouped alike in both.
 */
#include "platform/foundation/formatters.h"

#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kiv::platform {

namespace {

// One row of the table: the bit tested against allowedUnits_, the bytes in one unit, and the most
// fraction digits shown for it.
struct ByteUnit {
  std::uint32_t bit;
  double scale;
  int fractionDigits;
  const char* name;
};

// Must stay in ascending order: ByteCountFormatter::string takes the last unit that fits and
// treats the following entry as the next larger one.
constexpr ByteUnit kByteUnits[] = {
    {ByteCountFormatter::kBytes, 1.0, 0, "bytes"}, {ByteCountFormatter::kKB, 1e3, 0, "KB"},
    {ByteCountFormatter::kMB, 1e6, 1, "MB"},       {ByteCountFormatter::kGB, 1e9, 2, "GB"},
    {ByteCountFormatter::kTB, 1e12, 2, "TB"},      {ByteCountFormatter::kPB, 1e15, 2, "PB"},
    {ByteCountFormatter::kEB, 1e18, 2, "EB"},
};

// The value rounded to the digits, halves away from zero, with the integer part grouped and
// trailing fraction zeros dropped.
std::string decimalText(double value, int digits) {
  // Rounding the scaled value before splitting it lets a carry reach the integer part: 1.999 with
  // 2 digits becomes 200, so whole is 2, fraction is 0 and the text is "2".
  const double factor = std::pow(10.0, digits);
  const double rounded = std::round(std::fabs(value) * factor);
  const double whole = std::floor(rounded / factor);
  const auto fraction = static_cast<long long>(rounded - whole * factor);
  std::string text = formatGroupedInteger(static_cast<std::int64_t>(whole));
  // A negative value that rounds to zero gets no sign, which avoids "-0".
  if (value < 0 && rounded != 0) {
    text.insert(0, "-");
  }
  if (digits > 0 && fraction != 0) {
    char buffer[32];
    // Padding keeps the zeros after the point: 1.05 with 2 digits has the fraction 5, written
    // "05"; without it the text would read 1.5.
    std::snprintf(buffer, sizeof buffer, "%0*lld", digits, fraction);
    std::string digitsText(buffer);
    while (!digitsText.empty() && digitsText.back() == '0') {
      digitsText.pop_back();
    }
    text += "." + digitsText;
  }
  return text;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
  return ByteCountFormatter().string(bytes);
}

// Digits are collected from the last to the first and reversed on return: 1234567 is built as
// "765,432,1" and gives "1,234,567".
std::string formatGroupedInteger(std::int64_t value) {
  // Through the unsigned magnitude, so that the smallest value has one too.
  const bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  std::string digits;
  int count = 0;
  // The body runs at least once, so zero gives "0".
  do {
    if (count > 0 && count % 3 == 0) {
      digits.push_back(',');
    }
    digits.push_back(static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
    ++count;
  } while (magnitude != 0);
  if (negative) {
    digits.push_back('-');
  }
  return {digits.rbegin(), digits.rend()};
}

std::string ByteCountFormatter::string(std::int64_t bytes) const {
  // This wording does not depend on the allowed units; without it, zero is written in the smallest
  // allowed unit.
  if (bytes == 0 && allowsNonnumeric_ && includesUnit_) {
    return "Zero KB";
  }
  const double magnitude = std::fabs(static_cast<double>(bytes));
  std::vector<const ByteUnit*> allowed;
  for (const auto& unit : kByteUnits) {
    if (allowedUnits_ & unit.bit) {
      allowed.push_back(&unit);
    }
  }
  // With no known unit allowed, bytes are used, so the indexing below has an entry.
  if (allowed.empty()) {
    allowed.push_back(&kByteUnits[0]);
  }
  // The largest unit in which the value is at least one, or the next one up when rounding makes it
  // a thousand there.
  std::size_t chosen = 0;
  // A value below one in every allowed unit stays at the first, smallest one: 500 bytes with only
  // KB allowed gives "1 KB" after rounding.
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (magnitude / allowed[i]->scale >= 1.0) {
      chosen = i;
    }
  }
  // For example, 999,600 bytes is 999.6 KB, which rounds to 1000 with no fraction digits, so MB is
  // taken and the text is "1 MB" instead of "1,000 KB".
  if (chosen + 1 < allowed.size()) {
    const double factor = std::pow(10.0, allowed[chosen]->fractionDigits);
    if (std::round(magnitude / allowed[chosen]->scale * factor) / factor >= 1000.0) {
      ++chosen;
    }
  }
  const ByteUnit* unit = allowed[chosen];
  // The unit was chosen by magnitude; the signed count is used here so that the minus sign
  // returns.
  const std::string number = decimalText(static_cast<double>(bytes) / unit->scale, unit->fractionDigits);
  if (!includesUnit_) {
    return number;
  }
  const char* name = unit->name;
  if (unit->bit == kBytes && (bytes == 1 || bytes == -1)) {
    name = "byte";
  }
  return number + " " + name;
}

// Splits the seconds from the largest allowed unit down and writes at most maximumUnitCount_ of
// them. With hours, minutes and seconds allowed, 3725 gives "1 hr, 2 min, 5 sec"; with a maximum
// of 2 the seconds are dropped, not rounded.
std::optional<std::string> DateComponentsFormatter::string(double seconds) const {
  if (!std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  struct TimeUnit {
    std::uint32_t bit;
    std::uint64_t seconds;
    const char* one;
    const char* many;
  };
  static constexpr TimeUnit kUnits[] = {{kDay, 86400, "day", "days"},
                                        {kHour, 3600, "hr", "hr"},
                                        {kMinute, 60, "min", "min"},
                                        {kSecond, 1, "sec", "sec"}};
  // Beyond what any duration shown needs; keeps the conversion defined.
  constexpr double kLimit = 1e15;
  std::uint64_t left = static_cast<std::uint64_t>(std::floor(seconds < kLimit ? seconds : kLimit));
  std::vector<std::pair<std::uint64_t, const TimeUnit*>> parts;
  const TimeUnit* smallest = nullptr;
  for (const auto& unit : kUnits) {
    if (!(allowedUnits_ & unit.bit)) {
      continue;
    }
    // Units come largest first, so this ends as the smallest allowed one, which names a zero
    // duration.
    smallest = &unit;
    // The largest allowed unit takes all that larger ones would have held: 90000 seconds without
    // days is 25 hours.
    const std::uint64_t count = left / unit.seconds;
    left -= count * unit.seconds;
    parts.emplace_back(count, &unit);
  }
  if (!smallest) {
    return std::nullopt;
  }
  std::string text;
  int written = 0;
  bool started = false;
  for (const auto& [count, unit] : parts) {
    if (!started && count == 0) {
      continue;
    }
    if (written >= maximumUnitCount_) {
      break;
    }
    started = true;
    ++written;
    // The zero has already used up a place: 3605 seconds with a maximum of 2 gives "1 hr", as the
    // zero minutes count as the second unit.
    if (count == 0) {
      continue;  // a zero after the leading unit ends nothing but is not written
    }
    if (!text.empty()) {
      text += ", ";
    }
    text +=
        formatGroupedInteger(static_cast<std::int64_t>(count)) + " " + (count == 1 ? unit->one : unit->many);
  }
  // Reached when every count is zero, as for 0.4 seconds, which gives "0 sec" when seconds are
  // allowed.
  if (text.empty()) {
    text = std::string("0 ") + smallest->many;
  }
  return text;
}

// Gives the date in the local time zone, such as "Tuesday, March 5, 2024", or an empty string when
// the time cannot be converted.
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
  // tm_year counts from 1900, so 124 is 2024; it is widened before the addition so that a huge
  // year cannot overflow an int.
  return std::string(kWeekdays[static_cast<std::size_t>(parts.tm_wday) % 7]) + ", " +
         kMonths[static_cast<std::size_t>(parts.tm_mon) % 12] + " " + std::to_string(parts.tm_mday) + ", " +
         std::to_string(static_cast<std::int64_t>(parts.tm_year) + 1900);
}

double uptimeSeconds() {
  // CLOCK_MONOTONIC does not count time spent suspended, CLOCK_BOOTTIME does.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs ahead of uptimeSeconds by the time spent suspended, so an interval must take both of its
// readings from the same function.
double continuousSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kiv::platform
