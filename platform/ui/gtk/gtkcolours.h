// Colours as the application's views name them: one table of named colours, each with its light
// and its dark value, and the spellings views write ("white 0.75", "srgb 61 61 61", "#0061d5ff",
// "KivBlue", "secondaryLabel 0.5").
#pragma once

#include <optional>
#include <string>

namespace kiv::platform::ui::gtk {

struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Colour&) const = default;
};

// The colour a view names, in the dark or the light appearance: a named colour of the table or a
// system colour word, optionally followed by an opacity; "srgb r g b [opacity]" in 0-255 steps;
// "#rrggbb" or "#rrggbbaa". Nothing for an empty or unknown spelling.
std::optional<Colour> colourNamed(const std::string& spec, bool dark);

// "rgba(r,g,b,a)" for CSS; "#rrggbbaa" for Pango markup.
std::string cssColour(const Colour& colour);
std::string markupColour(const Colour& colour);

// Whether the windows are drawn dark now: the application's effective appearance.
bool drawingDark();

}  // namespace kiv::platform::ui::gtk
