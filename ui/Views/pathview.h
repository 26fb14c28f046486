// Where an item lies, on one line: the names from the drive's root folder down to the item's
// parent folder, joined by " > ", in the secondary colour, truncated in the middle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "platform/ui/core/node.h"

namespace kiv::ui {

// Gives the content's text the colour.
struct TextColor {
  std::string color;
  kiv::platform::ui::Node body(kiv::platform::ui::Node content) const;
};

struct PathView {
  std::vector<std::string> path;

  // The view of an item's path, with the root folder's display name in front when there is one;
  // none when the item carries no path.
  static std::optional<PathView> make(const ItemInfo& item,
                                      const std::optional<std::string>& rootDisplayName);

  // The label "RecentItemPath".
  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
