// A colour of the view layer: sRGB components and opacity from 0 to 1, and the text form
// ("#rrggbbaa") in which a node carries it to the renderer.
#pragma once

#include <string>

namespace kiv::ui {

struct Colour {
  double red = 0, green = 0, blue = 0, alpha = 1;
  std::string hex() const;
  bool operator==(const Colour&) const = default;
};

inline constexpr Colour kWhiteColour{1, 1, 1, 1};

}  // namespace kiv::ui
