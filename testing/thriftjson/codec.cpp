/*
 * Renders JSON as a single log line and converts between raw bytes and padded base64, refusing
 * malformed base64 text with CodecError.
 */
#include "testing/thriftjson/codec.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace kiv::thriftjson {

using nlohmann::json;

std::string toLine(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string toBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: 0xff would otherwise widen to -1 and
    // overwrite the neighbouring bits.
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left. "f" (0x66) gives the indexes 25 and 32, then padding: "Zg==".
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      n |= uint8_t(bytes[i + 1]) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw CodecError("base64 text must have a length that is a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t d = 0;
      // Padding may stand only in the last two places of the last group, and once it starts no
      // letter may follow. The test of c is needed because strchr also finds the terminating NUL.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else if (const char* p = pad ? nullptr : std::strchr(kAlphabet, c); p && c) {
        d = static_cast<uint32_t>(p - kAlphabet);
      } else {
        throw CodecError(std::string("invalid base64 character '") + c + "'");
      }
      n = (n << 6) | d;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' drops one byte: "Zg==" gives n = 0x660000 and yields only "f".
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xff);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xff);
    }
  }
  return out;
}

}  // namespace kiv::thriftjson
