/*
 * Assembles the wizard's controls as nodes with string properties. FTUXFreshInstallButton sets
 * font, padding and height, then lets the style value add colours and shape; the row's body()
 * stacks its texts and places them between an icon and a button.
 */
#include "ui/FTUX/freshinstallbuttons.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

std::string FTUXFreshInstallButtonStyle::foregroundColor() const {
  // The conditional covers the whole || expression: a primary button is white in either scheme, a
  // secondary one is white in dark and #0061D5 in light.
  return isPrimary || colorScheme == FTUXColorScheme::dark ? "white" : kFTUXFreshInstallBlue;
}

std::optional<std::string> FTUXFreshInstallButtonStyle::background() const {
  if (!isPrimary) {
    return std::nullopt;
  }
  return std::string(kFTUXFreshInstallBlue);
}

void FTUXFreshInstallButtonStyle::apply(kpui::Node& button) const {
  // The 0.8 has to match what opacity(true) returns, as the two are written separately.
  button.prop("style", "plain").prop("textColor", foregroundColor()).prop("pressedOpacity", "0.8");
  if (const auto fill = background()) {
    // Radius 20 is half the height of 40 that FTUXFreshInstallButton sets, which gives fully
    // rounded ends; change them together.
    button.prop("background", *fill).prop("cornerRadius", "20");
  }
}

kpui::Node FTUXFreshInstallButton(const std::string& label, std::function<void()> action, bool isPrimary,
                                  const FTUXHotkey& hotkey, const std::string& accessibilityIdentifier,
                                  FTUXColorScheme colorScheme) {
  kpui::Node button = kpui::button(accessibilityIdentifier, label, std::move(action));
  button.prop("font", "Lato 17 bold")
      .prop("paddingLeading", "16")
      .prop("paddingTrailing", "16")
      .prop("paddingTop", "8")
      .prop("paddingBottom", "8")
      .prop("height", "40");
  FTUXFreshInstallButtonStyle{isPrimary, colorScheme}.apply(button);
  if (hotkey) {
    button.prop("keyboardShortcut", *hotkey);
  }
  return button;
}

kpui::Node PreferencesRowButton::body() const {
  // With id X the row is XRow, without a dot, while the title is X.title and the button is X.
  const std::string& id = accessibilityIdentifier;
  kpui::Node texts(kpui::kind::kVStack, {});
  texts.prop("alignment", "leading").prop("spacing", "4");
  texts.child(kpui::label(id + ".title", title).prop("font", "Lato 14 medium"));
  if (subtitle) {
    texts.child(kpui::label(id + ".subtitle", *subtitle)
                    .prop("font", "Lato 12")
                    .prop("color", "secondaryLabel")
                    .prop("paddingBottom", "4"));
  }
  // Wraps and grows downwards: the row gets taller, never wider.
  texts.child(kpui::label(id + ".description", description)
                  .prop("font", "Lato 14")
                  .prop("color", "secondaryLabel")
                  .prop("lineSpacing", "2")
                  .prop("wraps", "true")
                  .prop("maxWidth", "380"));

  // body() is const and may run again, so size and padding go on a copy and the stored icon stays
  // as given.
  kpui::Node framedIcon = icon;
  framedIcon.prop("width", "24").prop("height", "24").prop("size", "24").prop("paddingLeading", "6");
  // The spacer takes up the spare width, which puts the button at the trailing edge.
  return kpui::Node(kpui::kind::kHStack, id + "Row")
      .prop("alignment", "center")
      .prop("spacing", "14")
      .prop("paddingTop", "14")
      .prop("paddingBottom", "14")
      .prop("paddingLeading", "14")
      .prop("paddingTrailing", "14")
      .prop("background", "gridColor")
      .prop("cornerRadius", "12")
      .child(std::move(framedIcon))
      .child(std::move(texts))
      .child(kpui::Node(kpui::kind::kSpacer, {}))
      .child(kpui::button(id, buttonLabel, action));
}

}  // namespace kiv::ui
