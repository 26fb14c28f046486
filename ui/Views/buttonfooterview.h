// The footer row of the storage-location windows: an optional leading button, then a trailing
// button pushed to the trailing edge.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

struct ButtonConfig {
  std::string title;
  std::function<void()> action;
  std::string identifier;  // the accessibility identifier
};

// The application's standard push button: a disabled one has no action to press; the keyboard
// shortcut, when given, is a key name ("return", "escape", ...).
kiv::platform::ui::Node ButtonView(const std::string& title, std::function<void()> action,
                                   const std::string& identifier,
                                   const std::optional<std::string>& keyboardShortcut, bool disabled);

struct ButtonFooterView {
  std::optional<ButtonConfig> leadingButton;
  std::string trailingButtonTitle;
  std::function<void()> trailingButtonAction;
  std::string trailingButtonIdentifier;
  std::optional<std::string> trailingButtonKeyboardShortcut;
  bool trailingButtonDisabled = false;

  // A row centred vertically, 19.5 points of padding above and below: the leading button (24
  // points of leading padding), a spacer, the trailing button (24 points on both sides).
  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
