/*
 * Turns an item's path into a one-line label: make() gathers the names, body() joins and styles
 * them. An item whose path field is unset gives no view, while a set but empty path still gives
 * one.
 */
#include "ui/Views/pathview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node TextColor::body(kpui::Node content) const {
  content.prop("color", color);
  return content;
}

std::optional<PathView> PathView::make(const ItemInfo& item,
                                       const std::optional<std::string>& rootDisplayName) {
  if (!item.__isset.path) {
    return std::nullopt;
  }
  PathView view;
  if (rootDisplayName) {
    view.path.push_back(*rootDisplayName);
  }
  view.path.insert(view.path.end(), item.path.begin(), item.path.end());
  return view;
}

kpui::Node PathView::body() const {
  std::string text;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The separator precedes each name but the first: "Drive" and "Docs" give "Drive > Docs".
    text += (i == 0 ? "" : " > ") + path[i];
  }
  return TextColor{"secondaryLabelColor"}.body(
      kpui::label("RecentItemPath", text).prop("lineLimit", "1").prop("truncationMode", "middle"));
}

}  // namespace kiv::ui
