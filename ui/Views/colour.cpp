/*
 * Formats a colour as text: each component is clamped to 0..1 and rounded to a byte, so 0.38 * 255
 * = 96.9 gives 97, written "61".
 */
#include "ui/Views/colour.h"

#include <cmath>
#include <cstdio>

namespace kiv::ui {

std::string Colour::hex() const {
  char text[16];
  const auto byte = [](double c) {
    return static_cast<int>(std::lround(std::fmin(std::fmax(c, 0.0), 1.0) * 255));
  };
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(red), byte(green), byte(blue), byte(alpha));
  return text;
}

}  // namespace kiv::ui
