// The table cell of one item in the application's lists (search results, the quit window's open
// files): the item's picture, name, folder path and hidden mark. The table fills it; the cell
// keeps its two texts readable on a selected row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/image.h"
#include "platform/ui/core/node.h"

namespace kiv::ui {

// Main thread only.
class KivItemCellView {
 public:
  // The styles a table gives the cells of a row: normal, or emphasized on a selected row while
  // the table has the focus (and the other styles the system knows).
  enum class BackgroundStyle { normal = 0, emphasized = 1, raised = 2, lowered = 3 };

  struct TextField {
    std::string text;
    std::string textColor;
    std::string toolTip;
  };

  // The prototype "ItemCell" as the interface file lays it out: the name in the label colour and
  // the folder in the secondary label colour, not yet awake.
  static KivItemCellView fromPrototype();

  // Records the two labels' colours from the prototype. Both labels must be there.
  void awakeFromNib();
  // Sets the style and recolours the labels: the selection colour on any style but normal, the
  // recorded colours on normal.
  void setBackgroundStyle(BackgroundStyle style);
  BackgroundStyle backgroundStyle() const { return backgroundStyle_; }

  std::optional<TextField> itemNameLabel;
  std::optional<TextField> parentFolderNameLabel;
  std::optional<kiv::platform::Image> imageView;
  bool hiddenIconVisible = false;
  std::vector<std::string> originalColors;

  // An "ItemCell" row: the picture, the two labels ("ItemCellName", "ItemCellFolder") and the
  // hidden mark ("ItemCellHiddenIcon") when shown.
  kiv::platform::ui::Node view() const;

  static constexpr const char* kSelectionColor = "alternateSelectedControlTextColor";

 private:
  BackgroundStyle backgroundStyle_ = BackgroundStyle::normal;
};

}  // namespace kiv::ui
