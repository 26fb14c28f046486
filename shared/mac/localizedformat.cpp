#include "shared/mac/localizedformat.h"

#include <cctype>
#include <cstddef>

namespace kiv {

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
    if (format[i + 1] == '@' || format[i + 1] == 'd' || format[i + 1] == 'i') {
      if (nextArgument < arguments.size()) {
        out += arguments[nextArgument++];
      } else {
        out += format.substr(i, 2);
      }
      i += 2;
      continue;
    }
    // "%N$@", "%N$d" or "%N$i": digits, a dollar sign, then an at sign, a d or an i.
    std::size_t j = i + 1;
    std::size_t position = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && position < 1000) {
      position = position * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    const bool positional = j > i + 1 && j + 1 < format.size() && format[j] == '$' &&
                            (format[j + 1] == '@' || format[j + 1] == 'd' || format[j + 1] == 'i');
    if (positional && position >= 1 && position <= arguments.size()) {
      out += arguments[position - 1];
      i = j + 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace kiv
