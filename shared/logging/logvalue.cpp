#include "shared/logging/logvalue.h"

#include <cstdint>

namespace kiv::logging {

namespace {

// The length of the valid UTF-8 character that starts `text` (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when none starts there.
std::size_t characterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const std::uint8_t first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  if (first >= 0xC2 && first <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (!continuation(1) || !continuation(2)) {
      return 0;
    }
    const std::uint8_t second = byte(1);
    if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F)) {
      return 0;  // overlong, or a surrogate
    }
    return 3;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) {
      return 0;
    }
    const std::uint8_t second = byte(1);
    if ((first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F)) {
      return 0;  // overlong, or past U+10FFFF
    }
    return 4;
  }
  return 0;
}

// Bytes written as they are: printable ASCII and the three controls the logger escapes itself.
bool plain(std::uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

void appendEscapedByte(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

void appendLogValue(std::string& out, std::string_view text, std::size_t maxBytes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (plain(byte)) {
      if (at + 1 > maxBytes) {
        break;
      }
      // A run of plain bytes in one append.
      std::size_t end = at + 1;
      while (end < text.size() && end < maxBytes && plain(static_cast<std::uint8_t>(text[end]))) {
        ++end;
      }
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const std::size_t length = byte < 0x80 ? 0 : characterLength(text.substr(at));
    const std::size_t taken = length == 0 ? 1 : length;
    if (at + taken > maxBytes) {
      break;
    }
    if (length == 0) {
      appendEscapedByte(out, byte);
    } else {
      out.append(text.substr(at, length));
    }
    at += taken;
  }
  if (at < text.size()) {
    out += "\u2026 (";
    out += std::to_string(text.size());
    out += " bytes)";
  }
}

std::string logValue(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(text.size() < maxBytes ? text.size() : maxBytes + 32);
  appendLogValue(out, text, maxBytes);
  return out;
}

std::string_view logRecordText(std::string_view text, std::string& scratch) {
  if (text.size() <= kMaxLogRecordBytes) {
    std::size_t at = 0;
    while (at < text.size()) {
      const auto byte = static_cast<std::uint8_t>(text[at]);
      if (plain(byte)) {
        ++at;
        continue;
      }
      const std::size_t length = byte < 0x80 ? 0 : characterLength(text.substr(at));
      if (length == 0) {
        break;
      }
      at += length;
    }
    if (at == text.size()) {
      return text;
    }
  }
  scratch.clear();
  appendLogValue(scratch, text, kMaxLogRecordBytes);
  return scratch;
}

std::ostream& operator<<(std::ostream& out, const LogValue& value) {
  return out << logValue(value.text, value.maxBytes);
}

}  // namespace kiv::logging
