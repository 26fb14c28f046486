/*
 * Builds a button node that carries its rest look together with the values that change while it is
 * pressed. body() sets the caption's props, then runs the style from style() over the label twice,
 * once at rest and once pressed. Values that differ are added to the rest node under a "pressed"
 * name.
 */
#include "ui/Views/roundedbutton.h"

#include <cctype>

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node HighlightOnPressButtonStyle::makeBody(kpui::Node label, bool isPressed) const {
  // A style without a colour function falls back to the default Colour, opaque black, "#000000ff".
  const Colour background = getBackgroundColor ? getBackgroundColor() : Colour{};
  const Colour foreground = getForegroundColor ? getForegroundColor() : Colour{};
  label.prop("contentMode", "fill")
      .prop("background", background.hex())
      .prop("backgroundOpacity", kpui::numberText(isPressed ? kPressedBackgroundOpacity : 1))
      .prop("cornerRadius", kpui::numberText(cornerRadius))
      .prop("cornerStyle", "continuous")
      .prop("foreground", foreground.hex())
      .prop("foregroundOpacity", kpui::numberText(isPressed ? kPressedForegroundOpacity : 1))
      .prop("borderColor", kWhiteColour.hex())
      .prop("borderWidth", kpui::numberText(frameSize))
      .prop("scale", kpui::numberText(isPressed ? kPressedScale : 1))
      .prop("animation", "easeInOut " + kpui::numberText(kPressAnimationSeconds));
  return label;
}

HighlightOnPressButtonStyle RoundedButton::style() {
  HighlightOnPressButtonStyle style;
  style.getBackgroundColor = [] { return kBackgroundColour; };
  style.getForegroundColor = [] { return kForegroundColour; };
  style.cornerRadius = kCornerRadius;
  style.frameSize = kBorderWidth;
  return style;
}

kpui::Node RoundedButton::body(const std::string& accessibilityId) const {
  kpui::Node label = kpui::button(accessibilityId, text, onClick);
  label.prop("style", "highlightOnPress")
      .prop("font", "Lato")
      .prop("fontSize", "18")
      .prop("fontWeight", "semibold")
      .prop("tracking", "0.3")
      .prop("alignment", "center")
      .prop("multiline", "true")
      .prop("textColor", kForegroundColour.hex())
      .prop("paddingLeading", "40")
      .prop("paddingTrailing", "40")
      .prop("minWidth", "136")
      .prop("minHeight", "48");
  const auto rounded = style();
  // makeBody() takes its node by value, so both calls start from the same label and differ only in
  // isPressed.
  kpui::Node shown = rounded.makeBody(label, false);
  for (const auto& [name, value] : rounded.makeBody(label, true).props) {
    // The lookup relies on makeBody() setting the same prop names in both states; a name set only
    // when pressed would be missing from the rest node. The loop walks the second node's props, so
    // adding to shown does not disturb it.
    if (shown.props.at(name) != value) {
      std::string pressedName = name;
      // Here "scale", 1 at rest and 0.95 pressed, becomes "pressedScale". The cast to unsigned
      // char is needed because toupper() is undefined for negative values other than EOF.
      pressedName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(pressedName[0])));
      shown.prop("pressed" + pressedName, value);
    }
  }
  return shown;
}

}  // namespace kiv::ui
