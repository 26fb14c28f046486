// A quick test that rules out most names a file-name search expression cannot match, so that the
// regular expression runs only for the few names that may be ignorable.
#pragma once

#include <array>
#include <bitset>
#include <boost/regex.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Reads the expression's top-level alternatives for what a match must hold: the characters that
// follow a leading "^", those that precede a trailing "$", and one character it must contain.
// Each character set is taken from the regex library itself, so letter case and classes are
// judged as the expression judges them. An expression with a construct it does not know, or an
// alternative without any such hold, gives a filter that passes every name.
//
// Immutable once built; any thread may use it.
class NamePrefilter {
 public:
  // Passes every name.
  NamePrefilter() = default;
  NamePrefilter(const std::string& expression, boost::regex::flag_type flags);

  // False only when boost::regex_search(name, expression) with default match flags is false.
  bool mayMatch(std::string_view name) const;
  // False when it passes every name.
  bool filters() const { return filters_; }

 private:
  using CharSet = std::bitset<256>;
  struct Hold {
    std::vector<CharSet> first;  // from the name's first character on
    std::vector<CharSet> last;   // from the name's last character back
    CharSet contained;           // every character when none is needed
  };

  bool holds(const Hold& hold, std::string_view name) const;

  std::vector<Hold> holds_;
  // Bit i is set when hold i allows the character as the name's first (last) one; with more
  // holds than bits every bit is set.
  std::array<std::uint64_t, 256> firstMask_{};
  std::array<std::uint64_t, 256> lastMask_{};
  bool filters_ = false;
};

}  // namespace kiv
