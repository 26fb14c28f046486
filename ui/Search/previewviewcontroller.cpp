/*
 * Fills and draws the search window's detail pane for one item. The outer controller receives the
 * detail controller through prepare(), and without it an update does nothing. An update hides the
 * detail, has it take its texts and picture from the item, and only then shows it. Drawing is
 * separate: each view() builds a node tree from the stored state, so an update must come before
 * the view that is to show it.
 */
#include "ui/Search/previewviewcontroller.h"

#include "platform/foundation/formatters.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Thumbnails/thumbnailview.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

// Serves both as the name to compare with and as the key of the localized text, so a change here
// affects both.
constexpr const char* kAnonymousUser = "Anonymous User";
// The pane's width, which its picture fills and its name wraps in.
constexpr int kPaneWidth = 250;

// A missing name and the exact text "Anonymous User" both give the localized wording. Any other
// name that is set, even an empty one, is returned as it is.
std::string displayedUsername(bool isSet, const std::string& name) {
  if (!isSet || name == kAnonymousUser) {
    return localizedString(
        kAnonymousUser,
        "Used to demark owners/creators/modifiers of a file or folder item when the username "
        "is unknown");
  }
  return name;
}

kpui::Node previewLabel(const DefaultPreviewViewController::TextField& field) {
  return kpui::label(field.accessibilityId, field.text);
}

}  // namespace

std::string creatorUsername(const ItemInfo& item) {
  return displayedUsername(item.__isset.creatorName, item.creatorName);
}

std::string modifierUsername(const ItemInfo& item) {
  return displayedUsername(item.__isset.modifierName, item.modifierName);
}

// Sets the values and identifiers but leaves the titles' own text alone. It does not touch
// viewHidden, which is for the caller to change once the values are in place.
void DefaultPreviewViewController::updateDisplay(const ItemInfo& item, ThumbnailManager& thumbnailManager) {
  updateImage(item, thumbnailManager);
  // A date the item lacks is left blank rather than shown as the start of 1970.
  createdLabel = {item.__isset.createdAt ? kp::formatFullDate(item.createdAt) : "",
                  "SearchPreviewCreatedLabel"};
  created.accessibilityId = "SearchPreviewCreatedTitle";
  modifiedLabel = {item.__isset.modifiedAt ? kp::formatFullDate(item.modifiedAt) : "",
                   "SearchPreviewModifiedLabel"};
  modified.accessibilityId = "SearchPreviewModifiedTitle";
  // Only a size that is not set reads as unknown; a set size of 0 is formatted like any other.
  sizeLabel = {item.__isset.size ? kp::formatByteCount(item.size)
                                 : localizedString("Unknown", "Label: Size of item in bytes is unknown"),
               "SearchPreviewSizeLabel"};
  size.accessibilityId = "SearchPreviewSizeTitle";
  createdByLabel = {creatorUsername(item), "SearchPreviewCreatedByLabel"};
  createdBy.accessibilityId = "SearchPreviewCreatedByTitle";
  modifiedByLabel = {modifierUsername(item), "SearchPreviewModifiedByLabel"};
  modifiedBy.accessibilityId = "SearchPreviewModifiedByTitle";
  fileNameLabel = {item.name, "SearchPreviewFileNameLabel"};
  // 2 is the fully hidden state. A mixed folder (1) or an item without a state gets no hidden
  // mark.
  hiddenViewVisible = item.__isset.hiddenState && item.hiddenState == 2;
  hiddenViewText.accessibilityId = "SearchPreviewIsHiddenText";
  hiddenViewIconId = "SearchPreviewIsHiddenIcon";
}

void DefaultPreviewViewController::updateImage(const ItemInfo& item, ThumbnailManager& thumbnailManager) {
  auto picture =
      thumbnailManager.getThumbnail(item, {}, std::nullopt, Metrics::MetricItemInteractionReason::search);
  if (picture && picture->kind == TypedThumbnail::Kind::Thumbnail) {
    imageView.image = picture->image;
    // This identifier also records the picture's kind: view() compares it with the same text to
    // choose between thumbnail and icon, so the two places must change together.
    imageView.accessibilityId = "SearchPreviewImageThumbnail";
    return;
  }
  if (picture) {
    imageView.image = picture->image;
  }
  imageView.accessibilityId = "SearchPreviewImageIcon";
}

kpui::Node DefaultPreviewViewController::view() const {
  kpui::Node root(kpui::kind::kVStack, "SearchPreviewDetail");
  if (viewHidden) {
    // Returns before any child is added, so the values of an earlier item do not appear in the
    // tree.
    root.prop("hidden", "true");
    return root;
  }
  // The picture fills a square as wide as the pane, a thumbnail letter-boxed in it.
  kpui::Node image(kpui::kind::kImage, imageView.accessibilityId);
  if (imageView.image) {
    const auto kind = imageView.accessibilityId == "SearchPreviewImageThumbnail"
                          ? TypedThumbnail::Kind::Thumbnail
                          : TypedThumbnail::Kind::Icon;
    // The assignment replaces the whole node, and its identifier with it, which is why the
    // identifier is set again below.
    image = typedThumbnailImage({kind, *imageView.image}, kPaneWidth);
    image.accessibilityId = imageView.accessibilityId;
  }
  root.child(std::move(image));
  // A long name wraps in the pane, which keeps its width.
  root.child(previewLabel(fileNameLabel).prop("maxWidth", std::to_string(kPaneWidth)));
  // Each title is paired with its value, in the order shown from top to bottom. The pointers refer
  // to members, so no field is copied.
  const std::pair<const TextField*, const TextField*> rows[] = {{&created, &createdLabel},
                                                                {&modified, &modifiedLabel},
                                                                {&size, &sizeLabel},
                                                                {&createdBy, &createdByLabel},
                                                                {&modifiedBy, &modifiedByLabel}};
  for (const auto& [title, value] : rows) {
    root.child(kpui::Node(kpui::kind::kHStack, {}).child(previewLabel(*title)).child(previewLabel(*value)));
  }
  if (hiddenViewVisible) {
    root.child(kpui::Node(kpui::kind::kHStack, "SearchPreviewIsHidden")
                   .child(kpui::Node(kpui::kind::kImage, hiddenViewIconId).prop("symbol", "eye.slash"))
                   .child(previewLabel(hiddenViewText)));
  }
  return root;
}

// The pane starts out hidden, as no item has filled it yet. This takes effect only if prepare()
// has already run.
void PreviewViewController::viewDidLoad() {
  if (defaultController) {
    defaultController->viewHidden = true;
  }
}

void PreviewViewController::prepare(const std::shared_ptr<ViewController>& destination) {
  // The cast gives null for another type of controller and for a null destination. Both are
  // logged, and a controller received earlier is kept.
  if (auto detail = std::dynamic_pointer_cast<DefaultPreviewViewController>(destination)) {
    defaultController = std::move(detail);
  } else {
    LUM_LOG_ERROR << "Failed to get destination controller";
  }
}

void PreviewViewController::updatePreview(ThumbnailManager& thumbnailManager) {
  if (!defaultController) {
    return;
  }
  // Hidden first, so that without an item the pane stays hidden, although the detail controller
  // still holds the last item's values.
  defaultController->viewHidden = true;
  if (!item) {
    return;
  }
  defaultController->updateDisplay(*item, thumbnailManager);
  defaultController->viewHidden = false;
}

kpui::Node PreviewViewController::view() const {
  kpui::Node root(kpui::kind::kVStack, "SearchPreview");
  // Without a detail controller the result is just the empty container.
  if (defaultController) {
    root.child(defaultController->view());
  }
  return root;
}

}  // namespace kiv::ui
