// Property-list values and files: the typed dictionaries that user defaults, bundles'
// Info.plist and configuration files are made of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kiv::platform {

struct Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

struct Data {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

// A point in time as property lists keep it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSinceReferenceDate = 0;
  bool operator==(const Date&) const = default;
};

// One property-list value. Integers are kept as 64 bits; an unsigned value above the
// signed range keeps its bits (read it back through static_cast<std::uint64_t>).
struct Value
    : std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dict> {
  using variant::variant;
  Value(int v) : variant(std::int64_t{v}) {}
  Value(const char* v) : variant(std::string(v)) {}

  template <typename T>
  const T* get() const {
    return std::get_if<T>(this);
  }
  // Booleans, integers and reals: the kinds the system keeps as one number class.
  bool isNumber() const {
    return std::holds_alternative<bool>(*this) || std::holds_alternative<std::int64_t>(*this) ||
           std::holds_alternative<double>(*this);
  }
};

// Reads an XML or binary property list whose top level is a dictionary. std::nullopt when
// the file is missing, unreadable, malformed or not a dictionary.
std::optional<Dict> readPlist(const std::filesystem::path& path);

// Parses XML or binary property-list bytes whose top level is a dictionary.
std::optional<Dict> parsePlist(const std::string& bytes);

// Reads a property-list file that another user may control, such as the information file of a
// bundle of theirs: a regular file of at most `maxBytes` only, the last component not followed if
// it is a link, opened so that a pipe or a device put in its place never stalls the reader.
std::optional<Dict> readPlistOfOthers(const std::filesystem::path& path, std::size_t maxBytes);

// Writes the dictionary as an XML property list through a temporary file and a rename,
// so readers see either the old or the new file. Throws std::system_error on failure.
void writePlistAtomic(const std::filesystem::path& path, const Dict& dict);

// The dictionary as binary property-list bytes ("bplist00..."), as messages between processes
// carry it. Throws std::system_error when the library cannot encode it.
std::string binaryPlist(const Dict& dict);

}  // namespace kiv::platform

namespace kp = kiv::platform;
