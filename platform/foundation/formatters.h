// English texts of numbers and dates the windows show: byte counts as files are sized and dates
// in the full style, in the user's time zone.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::platform {

// A byte count as the system's file-style byte-count formatter writes it: powers of 1000,
// "Zero KB" for 0, whole bytes below 1,000 ("1 byte", "999 bytes"), whole kilobytes, megabytes
// with one fraction digit and larger units with two, trailing zeros dropped ("1.5 MB", "2 GB").
// A negative count is the positive one with a leading "-".
std::string formatByteCount(std::int64_t bytes);

// The date of the moment (seconds since 1970) in the full style without a time, in the local
// time zone: "Friday, December 18, 2026".
std::string formatFullDate(std::int64_t secondsSince1970);

// The machine's continuous clock in seconds: it starts at boot and keeps counting during sleep.
double continuousSeconds();

}  // namespace kiv::platform
