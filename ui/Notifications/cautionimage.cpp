#include "ui/Notifications/cautionimage.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kiv::ui {

namespace {

constexpr int kSize = 64;

void putBig32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

void chunk(std::string& png, std::string_view type, const std::string& data) {
  putBig32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  png += body;
  putBig32(png, crc32(body));
}

// A yellow triangle with a dark exclamation mark on a transparent ground, one RGBA row at a time.
std::string pixels() {
  std::string raw;
  for (int y = 0; y < kSize; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < kSize; ++x) {
      const int half = y / 2;  // the triangle widens by one pixel each side every two rows
      const bool inTriangle = y >= 4 && y < kSize - 4 && std::abs(x - kSize / 2) <= half;
      const bool inMark = std::abs(x - kSize / 2) <= 2 && ((y >= 22 && y < 46) || (y >= 50 && y < 55));
      std::array<unsigned char, 4> rgba{0, 0, 0, 0};
      if (inMark) {
        rgba = {40, 40, 40, 255};
      } else if (inTriangle) {
        rgba = {250, 200, 30, 255};
      }
      raw.append(reinterpret_cast<const char*>(rgba.data()), rgba.size());
    }
  }
  return raw;
}

// zlib data in stored (uncompressed) blocks.
std::string zlibStored(const std::string& raw) {
  std::string out = {0x78, 0x01};
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    out += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw, at, n);
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBig32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string cautionImagePng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  putBig32(header, kSize);
  putBig32(header, kSize);
  header += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(pixels()));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace kiv::ui
