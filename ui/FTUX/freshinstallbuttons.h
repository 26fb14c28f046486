// The fresh-install wizard's own controls: its navigation button with the button style that
// fills the primary one in the wizard's blue, and the setting row of its last page (an icon, the
// setting's texts and a button on a grey rounded panel).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/FTUX/ftuxitem.h"
#include "ui/FTUX/ftuxviews.h"

namespace kiv::ui {

// The wizard's blue: red 0, green 0.3804, blue 0.8353, opaque.
inline constexpr const char* kFTUXFreshInstallBlue = "#0061D5";

// How a wizard button is drawn in a colour scheme.
struct FTUXFreshInstallButtonStyle {
  bool isPrimary = false;
  FTUXColorScheme colorScheme = FTUXColorScheme::light;

  // White on the blue for the primary button and in dark appearance; blue text otherwise.
  std::string foregroundColor() const;
  // The blue rounded shape behind a primary button's label; none for the others.
  std::optional<std::string> background() const;
  double opacity(bool isPressed) const { return isPressed ? 0.8 : 1.0; }
  // Sets the style's properties on a button node.
  void apply(kiv::platform::ui::Node& button) const;
};

// A wizard button; `hotkey` "return" reacts to Return, none reacts to no key.
kiv::platform::ui::Node FTUXFreshInstallButton(const std::string& label, std::function<void()> action,
                                               bool isPrimary, const FTUXHotkey& hotkey,
                                               const std::string& accessibilityIdentifier,
                                               FTUXColorScheme colorScheme);

// A setting row of the wizard's last page. Its texts carry the identifier followed by ".title",
// ".subtitle" and ".description"; its button carries the identifier itself.
struct PreferencesRowButton {
  kiv::platform::ui::Node icon;
  std::string title;
  std::optional<std::string> subtitle;
  std::string description;
  std::string buttonLabel;
  std::function<void()> action;
  std::string accessibilityIdentifier;

  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
