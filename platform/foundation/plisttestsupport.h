// For tests only: binary property lists written byte by byte, of shapes no writer of ours makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::test {

// A binary property list of the given objects (each one's encoding, references two bytes wide),
// the first object at the top.
inline std::string binaryList(const std::vector<std::string>& objects) {
  const auto big = [](std::uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
      out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
  };
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const std::uint64_t table = bytes.size();
  for (const auto offset : offsets) {
    bytes += big(offset, 4);
  }
  return bytes + std::string(6, '\0') + '\x04' + '\x02' + big(objects.size(), 8) + big(0, 8) + big(table, 8);
}

// An array of up to 14 references.
inline std::string arrayOf(const std::vector<std::uint16_t>& refs) {
  std::string out(1, static_cast<char>(0xa0 | refs.size()));
  for (const auto ref : refs) {
    out += static_cast<char>(ref >> 8);
    out += static_cast<char>(ref & 0xff);
  }
  return out;
}

// An ASCII string of up to 14 characters.
inline std::string asciiOf(const std::string& text) {
  return static_cast<char>(0x50 | text.size()) + text;
}

// The top dictionary's objects with its keys (up to 6) at 1, 2, ... and their values right after
// them: the caller appends the values' objects in the keys' order, then anything they refer to.
inline std::vector<std::string> topDictionary(const std::vector<std::string>& keys) {
  std::string top(1, static_cast<char>(0xd0 | keys.size()));
  const auto ref = [](std::size_t index) {
    return std::string{static_cast<char>(index >> 8), static_cast<char>(index & 0xff)};
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    top += ref(1 + i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    top += ref(1 + keys.size() + i);
  }
  std::vector<std::string> objects{top};
  for (const auto& key : keys) {
    objects.push_back(asciiOf(key));
  }
  return objects;
}

// Appends arrays nested `levels` deep, each holding the next twice, around one short string: a
// few hundred bytes whose values, copied at each reference, number 2^levels.
inline void appendSharedArrays(std::vector<std::string>& objects, int levels) {
  for (int i = 0; i < levels; ++i) {
    const auto next = static_cast<std::uint16_t>(objects.size() + 1);
    objects.push_back(arrayOf({next, next}));
  }
  objects.push_back(asciiOf("x"));
}

}  // namespace kiv::test
