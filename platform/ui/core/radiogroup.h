// A list of radio buttons, one row per choice, in which rows may be disabled: a disabled row is
// drawn but cannot be chosen, neither by a click on it nor by the group's "select" input.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

struct RadioRow {
  std::string accessibilityId;
  // What the row shows beside its button.
  Node content;
  bool disabled = false;
};

// A RadioGroup node: row `selected` is on (none when nothing or a row out of range is given);
// choosing an enabled row calls `onChoose` with its number, on the main thread.
Node radioGroup(std::string accessibilityId, std::vector<RadioRow> rows, std::optional<std::size_t> selected,
                std::function<void(std::size_t row)> onChoose);

// Whether `row` (a decimal row number as the "select" input takes it) names an enabled row of the
// radio group `group`.
bool radioGroupAccepts(const Node& group, const std::string& row);

}  // namespace kiv::platform::ui
