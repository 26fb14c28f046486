// The list of recent items in the search window's home state: a header, one row per item with
// its picture, name, path and copy-link hint (or five loading rows), selection by mouse or
// keyboard, opening by double-click and the item menu by right-click.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Model/metrics.h"
#include "ui/Recents/recentsdata.h"
#include "ui/Thumbnails/thumbnailmanager.h"

namespace kiv::ui {

// What the rows do with an item; the search view supplies them.
struct RecentsItemActions {
  // A double-click: open the item (point of view double_click, reason recents).
  std::function<void(const ItemInfo&)> openItem;
  // The right-click menu of an item (location recents); none: no menu.
  std::function<kiv::platform::ui::Node(const uiipc::RecentItemInfo&)> contextMenu;
};

// The copy-link hint of a row: nothing for an item that cannot be shared; otherwise the text and
// the shortcut, seen only on the selected row.
struct CopySharedLinkHint {
  bool shareable = false;
  bool selected = false;
  std::optional<kiv::platform::ui::Node> body() const;
};

// One row: picture, name, path line, spacer, hint.
struct RecentView {
  uiipc::RecentItemInfo recent;
  std::shared_ptr<ThumbnailManager> thumbnailManager;
  bool selected = false;
  // The drive's root folder as shown at the head of the item's path; none leaves it out.
  std::optional<std::string> rootFolderName;
  kiv::platform::ui::Node body() const;
};

struct RecentsSkeletonItemView {
  kiv::platform::ui::Node body(int index) const;
};

// The list and its state across draws: the focus, the scroll position and the observers of the
// selection. Main thread only.
class RecentsView : public std::enable_shared_from_this<RecentsView> {
 public:
  using MetricSender = std::function<void(Metrics::MetricName)>;
  // The drive's root folder as shown (AppInfo::getRootFolderWithoutDomainPrefix), asked at each draw.
  using RootFolderName = std::function<std::optional<std::string>()>;
  // Attaches its observers to `data`; `metric` sends the list's metrics (for its window's
  // application).
  static std::shared_ptr<RecentsView> create(std::shared_ptr<RecentsData> data,
                                             RecentsItemActions itemActions,
                                             std::shared_ptr<ThumbnailManager> thumbnailManager,
                                             RootFolderName rootFolderName, MetricSender metric);
  ~RecentsView();

  // The list "RecentsList".
  kiv::platform::ui::Node body() const;

  bool focused() const { return focused_; }
  // Losing the keyboard focus clears the selection.
  void setFocused(bool focused);
  // The list's selection binding: the tag of selectedId; writing selects the first item with it.
  std::optional<std::string> selectionTag() const;
  void setSelectionTag(const std::optional<std::string>& tag);
  // Where the list last scrolled: "header" or a row's tag, and whether it was animated.
  const std::string& scrollTarget() const { return scrollTarget_; }
  bool scrollAnimated() const { return scrollAnimated_; }

 private:
  RecentsView(std::shared_ptr<RecentsData> data, RecentsItemActions itemActions,
              std::shared_ptr<ThumbnailManager> thumbnailManager, RootFolderName rootFolderName,
              MetricSender metric);
  void selectedIdPublished(const std::optional<ItemIdentifier>& id);

  std::shared_ptr<RecentsData> data_;
  RecentsItemActions itemActions_;
  std::shared_ptr<ThumbnailManager> thumbnailManager_;
  RootFolderName rootFolderName_;
  MetricSender metric_;
  std::uint64_t observer_ = 0;
  bool focused_ = false;
  std::optional<ItemIdentifier> lastSelected_;
  std::string scrollTarget_ = "header";
  bool scrollAnimated_ = false;
};

}  // namespace kiv::ui
