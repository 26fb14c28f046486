/*
 * Builds a radio group node whose button clicks and "select" input lead to one shared callback.
 * Disabled rows get no click action, and radioGroupAccepts() later reads a row's state back from
 * that alone.
 */
#include "platform/ui/core/radiogroup.h"

#include <memory>

namespace kiv::platform::ui {

namespace {

// Takes plain digits only, so "-1", "+1" and " 1" are refused while "007" is 7. Nine digits at
// most, up to 999999999, keep stoul() from throwing for overflow.
std::optional<std::size_t> radioRowNumber(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(text));
}

}  // namespace

Node radioGroup(std::string accessibilityId, std::vector<RadioRow> rows, std::optional<std::size_t> selected,
                std::function<void(std::size_t row)> onChoose) {
  Node group(kind::kRadioGroup, std::move(accessibilityId));
  // Shared, because the click actions and the select input all outlive this call and use the same
  // callback.
  auto choose = std::make_shared<std::function<void(std::size_t)>>(std::move(onChoose));
  std::vector<bool> enabled;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RadioRow& row = rows[i];
    Node button(kind::kRadioButton, row.accessibilityId);
    button.prop("state", selected && *selected == i ? "on" : "off");
    if (row.disabled) {
      button.prop("disabled", "true");
    } else {
      button.action("click", [choose, i] {
        if (*choose) {
          (*choose)(i);
        }
      });
    }
    button.child(std::move(row.content));
    group.child(std::move(button));
    enabled.push_back(!row.disabled);
  }
  if (selected && *selected < rows.size()) {
    group.prop("selectedRow", std::to_string(*selected));
  }
  // The flags are captured by value, as the rows are gone by the time input arrives. Unreadable,
  // out-of-range and disabled rows are ignored silently.
  group.input("select", [choose, enabled](const std::string& text) {
    const auto row = radioRowNumber(text);
    if (row && *row < enabled.size() && enabled[*row] && *choose) {
      (*choose)(*row);
    }
  });
  return group;
}

bool radioGroupAccepts(const Node& group, const std::string& row) {
  const auto number = radioRowNumber(row);
  // With 3 rows, "2" is the last one that can be accepted.
  if (!number || *number >= group.children.size()) {
    return false;
  }
  const Node& button = group.children[*number];
  return button.actions.count("click") != 0;
}

}  // namespace kiv::platform::ui
