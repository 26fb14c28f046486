// The 32-point picture of one item in a row: its thumbnail or its type icon, from an observable
// holder, so that the row redraws when a thumbnail arrives or replaces the icon.
#pragma once

#include <memory>
#include <optional>

#include "platform/ui/core/node.h"
#include "ui/Thumbnails/thumbnailmanager.h"

namespace kiv::ui {

// Main thread only.
struct ThumbnailView {
  std::shared_ptr<ObservableThumbnail> thumbnail;

  // An image node "ItemThumbnail" or "ItemIcon", resizable, aspect-fit and centred in a 32 by 32
  // frame ("drawnWidth" and "drawnHeight" give the fitted size of a decoded image); an empty node
  // of no size when the holder yields nothing.
  kiv::platform::ui::Node body() const;
};

// The image node of a typed picture, fitted into a square of `side` points.
kiv::platform::ui::Node typedThumbnailImage(const TypedThumbnail& picture, int side);

}  // namespace kiv::ui
