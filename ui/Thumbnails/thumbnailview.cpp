/*
 * Turns a typed picture into an image node fitted into a square, and gives a row its picture by
 * asking the observable holder anew each time the body is built.
 */
#include "ui/Thumbnails/thumbnailview.h"

#include <algorithm>
#include <string>

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node typedThumbnailImage(const TypedThumbnail& picture, int side) {
  const bool isThumbnail = picture.kind == TypedThumbnail::Kind::Thumbnail;
  kpui::Node node(kpui::kind::kImage, isThumbnail ? "ItemThumbnail" : "ItemIcon");
  node.prop("resizable", "stretch").prop("contentMode", "fit").prop("alignment", "center");
  node.prop("width", std::to_string(side)).prop("height", std::to_string(side));
  kpui::setImage(node, picture.image);
  // A named image gets no drawn size; the frame and the aspect fit set above are all it carries.
  if (picture.image.isNamed()) {
    return node;
  }
  // Letter-boxed: the longer side fills the frame, the other keeps the ratio.
  const double width = picture.image.width();
  const double height = picture.image.height();
  // A 400 by 200 image in a side of 32 gives min(0.08, 0.16) = 0.08, so it is drawn 32 by 16.
  // Adding 0.5 before the cast rounds to the nearest point.
  const double scale = std::min(side / width, side / height);
  node.prop("drawnWidth", std::to_string(static_cast<int>(width * scale + 0.5)))
      .prop("drawnHeight", std::to_string(static_cast<int>(height * scale + 0.5)));
  return node;
}

kpui::Node ThumbnailView::body() const {
  auto picture = thumbnail ? thumbnail->getter() : std::nullopt;
  if (!picture) {
    return kpui::Node(kpui::kind::kBox, {}).prop("width", "0").prop("height", "0");
  }
  return typedThumbnailImage(*picture, 32);
}

}  // namespace kiv::ui
