#include "ui/Notifications/cautionimage.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/image.h"

namespace kiv::ui {

namespace {

constexpr int kSize = 64;

// A yellow triangle with a dark exclamation mark on a transparent ground, one RGBA row at a time.
std::string pixels() {
  std::string raw;
  for (int y = 0; y < kSize; ++y) {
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

}  // namespace

std::string cautionImagePng() {
  return kiv::platform::Image::encodePng(kSize, kSize, pixels());
}

}  // namespace kiv::ui
