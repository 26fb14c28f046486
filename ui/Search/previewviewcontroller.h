// The preview pane beside the search results: the selected item's picture, name, dates, size,
// creator and last modifier, and a notice when the item is hidden from the drive. The container
// (embedded by the search view) is told which item to show; the detail view it embeds fills its
// fields from the item.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "item_types.h"
#include "platform/foundation/image.h"
#include "ui/Thumbnails/thumbnailmanager.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

// The item's creator or last modifier for the user: the stored name, or the localized
// "Anonymous User" when there is none or it is that text itself.
std::string creatorUsername(const ItemInfo& item);
std::string modifierUsername(const ItemInfo& item);

// Main thread only.
class DefaultPreviewViewController : public ViewController {
 public:
  struct TextField {
    std::string text;
    std::string accessibilityId;
  };
  struct ImageView {
    std::optional<kiv::platform::Image> image;
    std::string accessibilityId;
  };

  // The outlets; the five titles keep the interface file's texts, only their identifiers are set.
  ImageView imageView;
  TextField createdLabel, modifiedLabel, sizeLabel, createdByLabel, modifiedByLabel;
  TextField created{"Created", {}}, modified{"Modified", {}}, size{"Size", {}}, createdBy{"Created by", {}},
      modifiedBy{"Modified by", {}};
  TextField fileNameLabel;
  bool hiddenViewVisible = false;
  TextField hiddenViewText{"Hidden from your drive", {}};
  std::string hiddenViewIconId;
  // Whether the container shows this view.
  bool viewHidden = false;

  void updateDisplay(const ItemInfo& item, ThumbnailManager& thumbnailManager);
  // The cached thumbnail or the type icon, never asking; nothing leaves the image as it was.
  void updateImage(const ItemInfo& item, ThumbnailManager& thumbnailManager);

  kiv::platform::ui::Node view() const override;
};

// Main thread only.
class PreviewViewController : public ViewController {
 public:
  // Hides the detail view.
  void viewDidLoad();
  // Takes the embedded detail controller from its segue's destination; another kind is logged.
  void prepare(const std::shared_ptr<ViewController>& destination);
  // Shows `item`: hides the detail view, then fills and shows it when there is an item.
  void updatePreview(ThumbnailManager& thumbnailManager);

  kiv::platform::ui::Node view() const override;

  std::shared_ptr<DefaultPreviewViewController> defaultController;
  std::optional<ItemInfo> item;
};

}  // namespace kiv::ui
