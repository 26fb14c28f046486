/*
 * Turns the colour spellings used by views into channel values and writes those out again for CSS
 * and Pango. colourNamed() splits a spelling into words, reads numeric channels, a hex value or a
 * name from the constant table, and then applies an optional opacity. Channels and opacity are
 * held as fractions from 0 to 1, and the two writers scale them back to 255 steps where their
 * format needs it. Unreadable colours come back as an empty optional, not as an error.
 */
#include "platform/ui/gtk/gtkcolours.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui::gtk {

namespace {

// Both appearances are stored even when they are equal, as for "white", so a lookup needs no
// special case.
struct NamedColour {
  std::string_view name;
  Colour light;
  Colour dark;
};

// Only the channels are divided by 255; the opacity is already a fraction. A channel of 34 becomes
// about 0.133.
constexpr Colour rgb255(int r, int g, int b, double a = 1) {
  return {r / 255.0, g / 255.0, b / 255.0, a};
}

// Every colour the views name, light and dark. System colours keep their usual macOS values; the
// product's own assets are ours.
constexpr std::array kNamedColours = {
    // The product's blue, and the accent blue of the search window's controls.
    NamedColour{"KivBlue", {0, 0.3804, 0.8353, 1}, {0.5, 0.69, 0.92, 1}},
    NamedColour{"accent", {0, 0.3804, 0.8353, 1}, {0.5, 0.69, 0.92, 1}},
    NamedColour{"FTUXModalTitle", rgb255(34, 34, 34), rgb255(242, 242, 242)},
    NamedColour{"FTUXModalSubtitle", rgb255(99, 99, 102), rgb255(174, 174, 178)},
    NamedColour{"label", {0, 0, 0, 0.85}, {1, 1, 1, 0.85}},
    NamedColour{"labelColor", {0, 0, 0, 0.85}, {1, 1, 1, 0.85}},
    NamedColour{"primary", {0, 0, 0, 0.85}, {1, 1, 1, 0.85}},
    NamedColour{"secondaryLabel", {0, 0, 0, 0.5}, {1, 1, 1, 0.55}},
    NamedColour{"secondaryLabelColor", {0, 0, 0, 0.5}, {1, 1, 1, 0.55}},
    NamedColour{"secondary", {0, 0, 0, 0.5}, {1, 1, 1, 0.55}},
    NamedColour{"tertiaryLabel", {0, 0, 0, 0.26}, {1, 1, 1, 0.25}},
    NamedColour{"tertiaryLabelColor", {0, 0, 0, 0.26}, {1, 1, 1, 0.25}},
    NamedColour{"gridColor", rgb255(230, 230, 230), rgb255(26, 26, 26)},
    NamedColour{"separatorColor", {0, 0, 0, 0.1}, {1, 1, 1, 0.1}},
    NamedColour{"windowBackgroundColor", rgb255(236, 236, 236), rgb255(50, 50, 50)},
    NamedColour{"controlBackgroundColor", rgb255(255, 255, 255), rgb255(30, 30, 30)},
    NamedColour{"selectedContentBackgroundColor", rgb255(0, 99, 225), rgb255(0, 88, 208)},
    NamedColour{"linkColor", rgb255(0, 104, 218), rgb255(65, 156, 255)},
    NamedColour{"systemBlue", rgb255(0, 122, 255), rgb255(10, 132, 255)},
    NamedColour{"blue", rgb255(0, 122, 255), rgb255(10, 132, 255)},
    NamedColour{"systemRed", rgb255(255, 59, 48), rgb255(255, 69, 58)},
    NamedColour{"red", rgb255(255, 59, 48), rgb255(255, 69, 58)},
    NamedColour{"systemGreen", rgb255(40, 205, 65), rgb255(50, 215, 75)},
    NamedColour{"green", rgb255(40, 205, 65), rgb255(50, 215, 75)},
    NamedColour{"systemOrange", rgb255(255, 149, 0), rgb255(255, 159, 10)},
    NamedColour{"orange", rgb255(255, 149, 0), rgb255(255, 159, 10)},
    NamedColour{"systemYellow", rgb255(255, 204, 0), rgb255(255, 214, 10)},
    NamedColour{"yellow", rgb255(255, 204, 0), rgb255(255, 214, 10)},
    NamedColour{"systemGray", rgb255(142, 142, 147), rgb255(152, 152, 157)},
    NamedColour{"gray", rgb255(142, 142, 147), rgb255(152, 152, 157)},
    NamedColour{"white", {1, 1, 1, 1}, {1, 1, 1, 1}},
    NamedColour{"black", {0, 0, 0, 1}, {0, 0, 0, 1}},
    NamedColour{"clear", {0, 0, 0, 0}, {0, 0, 0, 0}},
};

// The whole word must be a number: "0.5" is read, while "0.5x" and "white" give nothing. std::stod
// throws on words without a number and on values out of range, hence the catch.
std::optional<double> numberOf(const std::string& word) {
  try {
    std::size_t used = 0;
    const double value = std::stod(word, &used);
    return used == word.size() ? std::optional(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Colour> hexColour(const std::string& hex) {
  // Length and digits are checked first, so the conversions below cannot fail. "#0061d5ff" splits
  // into 00, 61, d5 and ff, which gives 0, 0.380, 0.835 and opacity 1; with six digits the opacity
  // is 1.
  if ((hex.size() != 7 && hex.size() != 9) || hex[0] != '#' ||
      !std::all_of(hex.begin() + 1, hex.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t at) { return std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0; };
  return Colour{byte(1), byte(3), byte(5), hex.size() == 9 ? byte(7) : 1.0};
}

}  // namespace

std::optional<Colour> colourNamed(const std::string& spec, bool dark) {
  std::istringstream in(spec);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (words.empty()) {
    return std::nullopt;
  }
  // Index of the word that holds the colour: 0, or 1 after a colour space word. "srgb white 0.5"
  // has too few words for three channels and goes on at "white".
  std::size_t at = 0;
  if (words[0] == "srgb" || words[0] == "sRGB") {
    ++at;
    // Three channels in 0-255 steps and an opacity, or a colour word after the colour space.
    if (words.size() >= 4) {
      const auto r = numberOf(words[1]);
      const auto g = numberOf(words[2]);
      const auto b = numberOf(words[3]);
      if (r && g && b) {
        // A missing or unreadable opacity counts as 1. "srgb 61 61 61" gives 0.239 for each
        // channel, and a channel of 300 is cut to 1.
        const auto a = words.size() > 4 ? numberOf(words[4]) : std::optional(1.0);
        return Colour{std::clamp(*r / 255.0, 0.0, 1.0), std::clamp(*g / 255.0, 0.0, 1.0),
                      std::clamp(*b / 255.0, 0.0, 1.0), std::clamp(a.value_or(1.0), 0.0, 1.0)};
      }
    }
    if (at >= words.size()) {
      return std::nullopt;
    }
  }
  // Hex is tried before the table, whose names must match exactly, including upper and lower case.
  std::optional<Colour> colour = hexColour(words[at]);
  if (!colour) {
    for (const auto& named : kNamedColours) {
      if (named.name == words[at]) {
        colour = dark ? named.dark : named.light;
        break;
      }
    }
  }
  if (!colour) {
    return std::nullopt;
  }
  if (at + 1 < words.size()) {
    if (const auto opacity = numberOf(words[at + 1])) {
      // Multiplies the colour's own opacity instead of replacing it: "secondaryLabel 0.5" in light
      // has 0.5 of its own and ends at 0.25. A following word that is not a number is ignored.
      colour->alpha *= std::clamp(*opacity, 0.0, 1.0);
    }
  }
  return colour;
}

std::string cssColour(const Colour& colour) {
  char text[80];
  // Rounds to the nearest step instead of cutting off: the light "KivBlue" gives 0, 97 and 213.
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", static_cast<int>(std::lround(colour.red * 255)),
                static_cast<int>(std::lround(colour.green * 255)),
                static_cast<int>(std::lround(colour.blue * 255)), colour.alpha);
  return text;
}

std::string markupColour(const Colour& colour) {
  char text[16];
  // The clamp keeps each channel within two hex digits, so the text is always nine characters long
  // and fits the buffer.
  const auto byte = [](double v) {
    return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  };
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(colour.red), byte(colour.green),
                byte(colour.blue), byte(colour.alpha));
  return text;
}

bool drawingDark() {
  // Asked anew at each call, so a colour looked up earlier does not follow a later change of
  // appearance.
  return Application::shared().isDarkAppearance();
}

}  // namespace kiv::platform::ui::gtk
