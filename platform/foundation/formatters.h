// English texts of numbers, durations and dates the windows show: byte counts as files are sized,
// remaining times in short units, dates in the full style, in the user's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform {

// A byte count as the system's file-style byte-count formatter writes it: powers of 1000,
// "Zero KB" for 0, whole bytes below 1,000 ("1 byte", "999 bytes"), whole kilobytes, megabytes
// with one fraction digit and larger units with two, trailing zeros dropped ("1.5 MB", "2 GB").
// A negative count is the positive one with a leading "-".
std::string formatByteCount(std::int64_t bytes);

// The byte-count formatter behind formatByteCount, with its settings. Not thread-safe: one owner
// at a time.
class ByteCountFormatter {
 public:
  enum Unit : std::uint32_t {
    kBytes = 1u << 0,
    kKB = 1u << 1,
    kMB = 1u << 2,
    kGB = 1u << 3,
    kTB = 1u << 4,
    kPB = 1u << 5,
    kEB = 1u << 6,
    kAll = 0xFFFFu,
  };

  // The units the formatter may choose from: the largest allowed unit in which the value is at
  // least one (the smallest allowed unit when there is none), or the next allowed one when the
  // rounded value would read a thousand.
  void setAllowedUnits(std::uint32_t units) { allowedUnits_ = units == 0 ? kAll : units; }
  std::uint32_t allowedUnits() const { return allowedUnits_; }
  // Whether the unit's name follows the number.
  void setIncludesUnit(bool includes) { includesUnit_ = includes; }
  bool includesUnit() const { return includesUnit_; }
  // Whether zero may be written in words ("Zero KB"); else it is "0 bytes".
  void setAllowsNonnumericFormatting(bool allows) { allowsNonnumeric_ = allows; }

  std::string string(std::int64_t bytes) const;

 private:
  std::uint32_t allowedUnits_ = kAll;
  bool includesUnit_ = true;
  bool allowsNonnumeric_ = true;
};

// A number of seconds as its largest non-zero allowed unit and, when not zero, the next allowed
// one, in short unit style: "2 days, 3 hr", "28 hr, 23 min", "45 sec". Smaller units are dropped,
// not rounded.
class DateComponentsFormatter {
 public:
  enum Unit : std::uint32_t {
    kSecond = 1u << 0,
    kMinute = 1u << 1,
    kHour = 1u << 2,
    kDay = 1u << 3,
  };

  DateComponentsFormatter(std::uint32_t allowedUnits, int maximumUnitCount)
      : allowedUnits_(allowedUnits), maximumUnitCount_(maximumUnitCount < 1 ? 1 : maximumUnitCount) {}

  // Nothing for a negative count or one that is not a finite number.
  std::optional<std::string> string(double seconds) const;

 private:
  std::uint32_t allowedUnits_;
  int maximumUnitCount_;
};

// A whole number with thousands grouped by commas: "-1,234,567".
std::string formatGroupedInteger(std::int64_t value);

// The date of the moment (seconds since 1970) in the full style without a time, in the local
// time zone: "Friday, December 18, 2026".
std::string formatFullDate(std::int64_t secondsSince1970);

// The machine's continuous clock in seconds: it starts at boot and keeps counting during sleep.
double continuousSeconds();

// Awake time in seconds: a monotonic clock that stands still while the machine sleeps, so that a
// grace period measured on it is not used up by sleep.
double uptimeSeconds();

}  // namespace kiv::platform
