// The rounded call-to-action button of the sign-in, onboarding, storage and share windows, and
// the style that dims, fades and shrinks a button while it is pressed.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Views/colour.h"

namespace kiv::ui {

// A button's look at rest and while pressed. The node of makeBody carries the look as props
// ("background", "backgroundOpacity", "cornerRadius", "cornerStyle", "foreground",
// "foregroundOpacity", "borderColor", "borderWidth", "scale", "contentMode", "animation").
struct HighlightOnPressButtonStyle {
  std::function<Colour()> getBackgroundColor;
  std::function<Colour()> getForegroundColor;
  double cornerRadius = 0;
  double frameSize = 0;  // the width of the border line

  static constexpr double kPressedBackgroundOpacity = 0.7;
  static constexpr double kPressedForegroundOpacity = 0.8;
  static constexpr double kPressedScale = 0.95;
  static constexpr double kPressAnimationSeconds = 0.1;

  // The label styled for the pressed state or the rest state.
  kiv::platform::ui::Node makeBody(kiv::platform::ui::Node label, bool isPressed) const;
};

// A push button with a caption in the product's type, blue with white text, in the pressed-state
// style ("style" "highlightOnPress"): the node carries the rest look and, under "pressed" names
// ("pressedBackgroundOpacity", "pressedForegroundOpacity", "pressedScale"), what changes while
// the pointer holds it down.
struct RoundedButton {
  std::string text;
  std::function<void()> onClick;

  static constexpr Colour kBackgroundColour{0, 0.38, 0.835, 1};
  static constexpr Colour kForegroundColour = kWhiteColour;
  static constexpr double kCornerRadius = 32;
  static constexpr double kBorderWidth = 0;

  static HighlightOnPressButtonStyle style();
  kiv::platform::ui::Node body(const std::string& accessibilityId) const;
};

}  // namespace kiv::ui
