/*
 * Turns the text of an XML property list into a Value, or reports why it can't. parseXmlPlist
 * passes a PlistBuilder to the XML reader, which calls its start, text and end as it meets
 * elements. The builder keeps a stack of frames: start checks that the element may stand where it
 * does and pushes a frame, text gathers its characters, and end pops the frame, converts it and
 * stores the result in the parent. The converters ahead of the builder give none for malformed
 * scalar text. A builder serves one parse, since nothing clears its stack or result.
 */
#include "platform/foundation/plistxml.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/foundation/xmlreader.h"

namespace kiv::platform::detail {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the property lists' reference date.
constexpr std::int64_t kReferenceDateOffset = 978307200;

// The four white-space characters of XML. std::isspace would accept more and depends on the
// locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns a view into the caller's text, so it lives no longer than that text does.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool allBlank(std::string_view s) {
  return trimmed(s).empty();
}

// A decimal (or 0x hexadecimal) integer with an optional sign. A value above the signed range keeps
// its bits, as the binary form keeps them.
std::optional<std::int64_t> integerOf(std::string_view text) {
  // The sign is taken before the 0x prefix, so "-0x10" reads as -16. A bare "0x" is too short to
  // count as a prefix and fails at the x.
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'                 ? c - '0'
                      : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1;
    // Tests value * base + digit against the 64-bit maximum without computing it, as the sum
    // itself would wrap. For 18446744073709551615 the last step compares 1844674407370955161 with
    // the same number and passes; with a final 6 the bound is one lower and the text is refused.
    if (digit < 0 ||
        value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (negative) {
    // The magnitude may reach 2^63, one more than the positive range, so that the lowest int64 can
    // be read. Negating in unsigned arithmetic avoids the signed overflow that value would cause.
    if (value > std::uint64_t{1} << 63) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(~value + 1);
  }
  return static_cast<std::int64_t>(value);
}

std::optional<double> realOf(std::string_view text) {
  // strtod needs a terminating NUL, which a view does not promise.
  const std::string s(trimmed(text));
  if (s.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "1.5x" is refused. ERANGE also reports underflow, hence
  // the test for infinity: a number too large is refused, one too small is kept as strtod rounds
  // it.
  if (end != s.c_str() + s.size() || (errno == ERANGE && std::isinf(value))) {
    return std::nullopt;
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second, then "Z".
std::optional<double> dateOf(std::string_view text) {
  const std::string s(trimmed(text));
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read. Requiring 19 refuses shortened fields:
  // "2001-1-01T00:00:00" fills all six numbers but stops at 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  double fraction = 0;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = at++;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      ++at;
    }
    if (at == start + 1) {
      return std::nullopt;
    }
    // The substring keeps its dot, so ".25" reads as 0.25.
    fraction = std::strtod(s.substr(start, at - start).c_str(), nullptr);
  }
  // A second of 60 is let through for leap seconds.
  if (s.substr(at) != "Z" || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  // 2001-01-01T00:00:00Z gives 978307200 and so a result of 0; earlier dates come out negative.
  const std::time_t seconds = ::timegm(&tm);
  return static_cast<double>(static_cast<std::int64_t>(seconds) - kReferenceDateOffset) + fraction;
}

// Decodes base64, skipping blanks anywhere. `count` is the number of low bits in `bits` not yet
// written out: "QQ==" brings 12 bits, writes the upper 8 as the byte 65 and leaves 4 over. Empty
// text gives empty data.
std::optional<Data> dataOf(std::string_view text) {
  Data data;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (isBlank(c)) {
      continue;
    }
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = c >= 'A' && c <= 'Z'   ? c - 'A'
                      : c >= 'a' && c <= 'z' ? c - 'a' + 26
                      : c >= '0' && c <= '9' ? c - '0' + 52
                      : c == '+'             ? 62
                      : c == '/'             ? 63
                                             : -1;
    if (value < 0 || padding > 0) {
      return std::nullopt;  // not base64, or data after the padding
    }
    // Bits already written are shifted out at the top of the unsigned word, so it needs no
    // clearing.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      data.bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  // Six bits left over mean a last group of one character, too little for a byte.
  if (padding > 2 || count >= 6) {
    return std::nullopt;
  }
  return data;
}

// Builds the values as the reader reports the elements: one frame per open element.
class PlistBuilder : public xml::Handler {
 public:
  explicit PlistBuilder(int maxDepth) : maxDepth_(maxDepth) {}

  // Refuses an element in the wrong place before it gets a frame. Attributes are ignored, and
  // <plist> is optional: a value may be the root itself.
  bool start(std::string_view name, xml::Attributes, std::string& error) override {
    Frame frame;
    frame.name = std::string(name);
    if (frames_.empty() && name == "plist") {
      frame.kind = Kind::top;
      frames_.push_back(std::move(frame));
      return true;
    }
    frame.kind = kindOf(name);
    if (frame.kind == Kind::none) {
      error = "<" + frame.name + "> is not a property-list element";
      return false;
    }
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      // In a dictionary keys and values must alternate. The two sides are equal in just the bad
      // cases: a key while another waits, or a value while none does.
      if (parent.kind == Kind::dict && (frame.kind == Kind::key) == parent.key.has_value()) {
        error = frame.kind == Kind::key ? "a key without a value" : "a value without a key";
        return false;
      }
      if (parent.kind == Kind::top && parent.value) {
        error = "more than one value in <plist>";
        return false;
      }
      if (parent.kind != Kind::dict && parent.kind != Kind::array && parent.kind != Kind::top) {
        error = "<" + frame.name + "> inside <" + parent.name + ">";
        return false;
      }
      if (parent.kind != Kind::dict && frame.kind == Kind::key) {
        error = "a key outside a dictionary";
        return false;
      }
    }
    // The top container is at depth 0 but counts as one here, hence the + 1.
    if ((frame.kind == Kind::dict || frame.kind == Kind::array) && ++containers_ > maxDepth_ + 1) {
      error = "values nested more than " + std::to_string(maxDepth_) + " deep";
      return false;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  // Needs an open element. Text is appended, so a value delivered in several chunks is joined;
  // blanks between the elements of a container are dropped.
  bool text(std::string_view chunk, std::string& error) override {
    Frame& frame = frames_.back();
    if (frame.kind == Kind::scalar || frame.kind == Kind::key) {
      frame.text.append(chunk);
    } else if (!allBlank(chunk)) {
      error = "text inside <" + frame.name + ">";
      return false;
    }
    return true;
  }

  // The frame is moved out before the pop destroys it, after which back() is the parent that
  // receives the value.
  bool end(std::string& error) override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.kind == Kind::top) {
      if (!frame.value) {
        error = "<plist> holds no value";
        return false;
      }
      result_ = std::move(frame.value);
      return true;
    }
    if (frame.kind == Kind::key) {
      frames_.back().key = std::move(frame.text);
      return true;
    }
    std::optional<Value> value = valueOf(std::move(frame), error);
    if (!value) {
      return false;
    }
    // The root was a value without <plist> around it.
    if (frames_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.kind == Kind::dict) {
      // A repeated key keeps its last value.
      parent.dict[*parent.key] = std::move(*value);
      // Without this the next key would be refused as following a key without a value.
      parent.key.reset();
    } else if (parent.kind == Kind::array) {
      parent.array.push_back(std::move(*value));
    } else {
      parent.value = std::move(value);
    }
    return true;
  }

  // Moves the result out, so call it once, after the reader has succeeded.
  std::optional<Value> take() { return std::move(result_); }

 private:
  enum class Kind { none, top, dict, array, key, scalar };
  struct Frame {
    Kind kind = Kind::none;
    std::string name;
    std::string text;
    Dict dict;
    Array array;
    std::optional<std::string> key;  // a dictionary's key waiting for its value
    std::optional<Value> value;      // <plist>'s one value
  };

  // "plist" is missing here on purpose of the grammar: start accepts it as the root, and anywhere
  // else it is an unknown element.
  static Kind kindOf(std::string_view name) {
    if (name == "dict") {
      return Kind::dict;
    }
    if (name == "array") {
      return Kind::array;
    }
    if (name == "key") {
      return Kind::key;
    }
    for (const char* scalar : {"string", "integer", "real", "true", "false", "date", "data"}) {
      if (name == scalar) {
        return Kind::scalar;
      }
    }
    return Kind::none;
  }

  // Converts a closed frame; a container also gives back its place in containers_, so siblings do
  // not add to the depth.
  std::optional<Value> valueOf(Frame frame, std::string& error) {
    const auto bad = [&]() -> std::optional<Value> {
      error = "<" + frame.name + "> holds no valid value";
      return std::nullopt;
    };
    if (frame.kind == Kind::dict) {
      --containers_;
      if (frame.key) {
        error = "the key " + *frame.key + " has no value";
        return std::nullopt;
      }
      return Value(std::move(frame.dict));
    }
    if (frame.kind == Kind::array) {
      --containers_;
      return Value(std::move(frame.array));
    }
    const std::string& name = frame.name;
    if (name == "string") {
      return Value(std::move(frame.text));
    }
    if (name == "true" || name == "false") {
      // <true> and <false> carry their value in the name, so they may hold blanks only.
      return allBlank(frame.text) ? std::make_optional(Value(name == "true")) : bad();
    }
    if (name == "integer") {
      const auto n = integerOf(frame.text);
      return n ? std::make_optional(Value(*n)) : bad();
    }
    if (name == "real") {
      const auto d = realOf(frame.text);
      return d ? std::make_optional(Value(*d)) : bad();
    }
    if (name == "date") {
      const auto d = dateOf(frame.text);
      return d ? std::make_optional(Value(Date{*d})) : bad();
    }
    // Only "data" is left of the names in kindOf. A scalar name added there needs its own branch
    // above, or its text would be read as base64.
    auto data = dataOf(frame.text);
    return data ? std::make_optional(Value(std::move(*data))) : bad();
  }

  const int maxDepth_;
  // Dictionaries and arrays open now.
  int containers_ = 0;
  // The innermost open element is last. A push may move the frames, so a reference from back()
  // must not be used after one.
  std::vector<Frame> frames_;
  std::optional<Value> result_;
};

}  // namespace

std::optional<Value> parseXmlPlist(std::string_view bytes, int maxDepth, std::string& error) {
  PlistBuilder builder(maxDepth);
  // <plist>, then one element per level of values.
  const xml::Limits limits{static_cast<std::size_t>(maxDepth) + 2, SIZE_MAX};
  if (!xml::read(bytes, limits, builder, error)) {
    return std::nullopt;
  }
  auto value = builder.take();
  // The reader can succeed without a value having been completed; the caller still gets an error
  // text.
  if (!value) {
    error = "no property list";
  }
  return value;
}

}  // namespace kiv::platform::detail
