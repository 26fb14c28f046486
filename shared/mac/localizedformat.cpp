#include "shared/mac/localizedformat.h"

#include <cctype>
#include <cstddef>

namespace kiv {

namespace {

// The length of the conversion that starts at `at`: "@", or "d" or "i" after at most two "l"
// (Foundation's "%lld" of an integer count); 0 when none starts there.
std::size_t conversionLength(std::string_view format, std::size_t at) {
  if (at < format.size() && format[at] == '@') {
    return 1;
  }
  std::size_t j = at;
  while (j < format.size() && j - at < 2 && format[j] == 'l') {
    ++j;
  }
  return j < format.size() && (format[j] == 'd' || format[j] == 'i') ? j - at + 1 : 0;
}

}  // namespace

std::string formatLocalized(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t nextArgument = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (const std::size_t length = conversionLength(format, i + 1); length > 0) {
      if (nextArgument < arguments.size()) {
        out += arguments[nextArgument++];
      } else {
        out += format.substr(i, 1 + length);
      }
      i += 1 + length;
      continue;
    }
    // "%N$@", "%N$d", "%N$lld", ...: digits, a dollar sign, then a conversion.
    std::size_t j = i + 1;
    std::size_t position = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && position < 1000) {
      position = position * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    const std::size_t length =
        j > i + 1 && j < format.size() && format[j] == '$' ? conversionLength(format, j + 1) : 0;
    if (length > 0 && position >= 1 && position <= arguments.size()) {
      out += arguments[position - 1];
      i = j + 1 + length;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace kiv
