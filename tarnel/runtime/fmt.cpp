/*
 * Builds the log texts for byte counts, nodes and strings from peers. Both prettySize() overloads
 * pass the exact digits, a magnitude and a sign to sizeText(), which adds the scaled form. The
 * functions share nothing but constant tables.
 */
#include "tarnel/runtime/fmt.h"

#include <boost/filesystem/path.hpp>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace kiv::fmt {
namespace {

struct Unit {
  std::uint64_t factor;
  const char* name;
};

// Must stay in descending order, as sizeText() takes the first unit that fits.
constexpr Unit kUnits[] = {
    {1099511627776ULL, "TB"},
    {1073741824ULL, "GB"},
    {1048576ULL, "MB"},
    {1024ULL, "KB"},
};

std::string sizeText(const std::string& digits, std::uint64_t magnitude, bool negative) {
  for (const Unit& unit : kUnits) {
    if (unit.factor <= magnitude) {
      char scaled[64];
      // Rounding can reach the next unit's size: 1073741823 is below 1 GB and prints as
      // 1024.000MB.
      std::snprintf(scaled, sizeof scaled, "%s%.3f", negative ? "-" : "",
                    static_cast<double>(magnitude) / static_cast<double>(unit.factor));
      return digits + " [" + scaled + unit.name + "]";
    }
  }
  return digits;
}

}  // namespace

std::string prettySize(std::uint64_t bytes) {
  return sizeText(std::to_string(bytes), bytes, false);
}

std::string prettySize(std::int64_t bytes) {
  // The magnitude is taken in unsigned arithmetic, so that the smallest value does not overflow.
  const std::uint64_t magnitude = bytes < 0
                                      ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(bytes)
                                      : static_cast<std::uint64_t>(bytes);
  return sizeText(std::to_string(bytes), magnitude, bytes < 0);
}

std::string nodeLogText(InodeId inodeId, const boost::filesystem::path& localPath) {
  std::ostringstream out;
  // Boost streams a path in quotes and escapes quotes and ampersands inside it with `&`.
  out << "inodeId: " << inodeId.get() << ", path: " << localPath;
  return out.str();
}

std::string printableAscii(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, byte 0xc3 would be negative and give a wrong table index.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126) {
      out += c;
      continue;
    }
    out += "\\x";
    if (byte >= 16) {
      out += digits[byte >> 4];
    }
    out += digits[byte & 0xf];
  }
  return out;
}

}  // namespace kiv::fmt
