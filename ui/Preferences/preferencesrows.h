// The two rows of the preferences window: a setting changed in another window (a button) and an
// on/off setting (a switch), in one bordered frame of fixed width.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

struct PreferencesItemRowView {
  std::string title;
  std::optional<std::string> subtitle;
  std::string description;
  std::string buttonTitle;
  std::string buttonIdentifier;
  std::function<void()> buttonAction;
  std::string buttonAccessibilityHint;

  kiv::platform::ui::Node body() const;
};

struct PreferencesToggleRowView {
  std::string title;
  std::string description;
  std::string toggleIdentifier;
  // The setting and its write, as a two-way binding.
  bool isOn = false;
  std::function<void(bool)> setOn;

  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
