/*
 * Builds the node of a list row from label fields that its user fills in. A cell starts with the
 * prototype's colours, awakeFromNib() records them, and setBackgroundStyle() then swaps them for
 * the selection colour and back. view() only reads the current state, so a change shows up in the
 * next node built.
 */
#include "ui/Views/kivitemcellview.h"

#include <cassert>
#include <string>

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

KivItemCellView KivItemCellView::fromPrototype() {
  KivItemCellView cell;
  cell.itemNameLabel = TextField{{}, "labelColor", {}};
  cell.parentFolderNameLabel = TextField{{}, "secondaryLabelColor", {}};
  return cell;
}

void KivItemCellView::awakeFromNib() {
  assert(itemNameLabel && parentFolderNameLabel && "the prototype holds both labels");
  // Index 0 is the name's colour and index 1 the folder's, the positions setBackgroundStyle()
  // reads. Call this before the first style change: on a selected cell it would record the
  // selection colour as the original.
  originalColors = {itemNameLabel->textColor, parentFolderNameLabel->textColor};
}

void KivItemCellView::setBackgroundStyle(BackgroundStyle style) {
  backgroundStyle_ = style;
  const bool selected = style != BackgroundStyle::normal;
  if (itemNameLabel) {
    // Without a recorded colour the normal style leaves the colour empty.
    itemNameLabel->textColor = selected                    ? kSelectionColor
                               : originalColors.size() > 0 ? originalColors[0]
                                                           : "";
  }
  if (parentFolderNameLabel) {
    parentFolderNameLabel->textColor = selected                    ? kSelectionColor
                                       : originalColors.size() > 1 ? originalColors[1]
                                                                   : "";
  }
}

kpui::Node KivItemCellView::view() const {
  kpui::Node cell(kpui::kind::kHStack, "ItemCell");
  kpui::Node image(kpui::kind::kImage, "ItemCellImage");
  if (imageView) {
    kpui::setImage(image, *imageView);
  }
  // The image node is added even without a picture, so it is the row's first child in either case.
  cell.child(std::move(image));
  kpui::Node texts(kpui::kind::kVStack, {});
  if (itemNameLabel) {
    auto name = kpui::label("ItemCellName", itemNameLabel->text).prop("color", itemNameLabel->textColor);
    if (!itemNameLabel->toolTip.empty()) {
      name.prop("toolTip", itemNameLabel->toolTip);
    }
    texts.child(std::move(name));
  }
  if (parentFolderNameLabel) {
    texts.child(kpui::label("ItemCellFolder", parentFolderNameLabel->text)
                    .prop("color", parentFolderNameLabel->textColor)
                    .prop("truncationMode", "middle"));
  }
  cell.child(std::move(texts));
  if (hiddenIconVisible) {
    cell.child(kpui::Node(kpui::kind::kImage, "ItemCellHiddenIcon").prop("symbol", "eye.slash"));
  }
  return cell;
}

}  // namespace kiv::ui
